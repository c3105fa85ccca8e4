/*
 * Finds network endpoints by asking the operating system instead of computing them. For a
 * listening address, the URL gives a target, a connected UDP socket reveals the local address
 * routed towards it, and trial binds on that address find a port; moving on from a taken port
 * reuses the same trial loop. The liveness check resolves and connects under one deadline, and the
 * peer list merges resolved addresses with those of the interfaces in one numeric form. Nothing is
 * shared between calls, though a slow name lookup may run on in its own thread after its caller
 * has given up.
 */
#include "utils/ip_tools.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"

namespace velza::utils {

namespace {

using Clock = std::chrono::steady_clock;

// One budget for a whole liveness check: name resolution and the connection attempts draw on it
// together.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

// For EAI_SYSTEM the real reason is in errno, so call this before anything else can overwrite it.
std::string lookup_text(int rc) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
        return "no such host";
    }
    if (rc == EAI_SYSTEM) {
        return errno_reason(errno);
    }
    return lower_first_letter(gai_strerror(rc));
}

// "host:port" or "[v6]:port" split in two, brackets dropped.
Result<std::pair<std::string, std::string>> split_host_port(const std::string& hp) {
    auto addr_error = [&](const char* why) { return fail("address " + hp + ": " + why); };
    // The last colon separates the port, so "[::1]:3500" splits after the bracket. The port itself
    // is not checked: "host:" gives an empty one.
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) {
        return addr_error("missing port in address");
    }
    std::string host;
    if (!hp.empty() && hp[0] == '[') {
        const auto close = hp.find(']');
        if (close == std::string::npos) {
            return addr_error("missing ']' in address");
        }
        if (close + 1 == hp.size()) {
            return addr_error("missing port in address");
        }
        // The last colon must directly follow the bracket. In "[::1]:80:90" it comes later, so
        // there are too many colons; in "[::1]80" it lies inside the brackets, so the port is
        // missing.
        if (close + 1 != colon) {
            return addr_error(hp[close + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address");
        }
        host = hp.substr(1, close - 1);
    } else {
        host = hp.substr(0, colon);
        // An IPv6 address without brackets ends up here: "::1:3500" leaves the host "::1", and
        // where the address ends would be a guess.
        if (host.find(':') != std::string::npos) {
            return addr_error("too many colons in address");
        }
        if (host.find_first_of("[]") != std::string::npos) {
            return addr_error("unexpected '[' or ']' in address");
        }
    }
    return std::pair{host, hp.substr(colon + 1)};
}

// The address of a socket end as text: dotted IPv4, or IPv6 with its zone when it has one.
std::string address_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return buf;
    }
    // Any family but IPv4 is read as IPv6, so callers must pass internet addresses only.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string out = buf;
    // A link-local address is ambiguous without its interface. The number stands in for the name
    // when the interface can no longer be looked up.
    if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        out += "%";
        out += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                        : std::to_string(in6->sin6_scope_id);
    }
    return out;
}

std::string join_host_port(const std::string& host, const std::string& port);

}  // namespace

std::string without_zone(const std::string& host_port) {
    const auto pct = host_port.find('%');
    const auto close = host_port.find(']');
    // In "[fe80::1%cp0]:3500" the percent sign is at 8 and the bracket at 12, so "[fe80::1" and
    // "]:3500" are joined. Text without a leading bracket, or without a zone inside the brackets,
    // comes back unchanged.
    if (host_port.empty() || host_port[0] != '[' || pct == std::string::npos ||
        close == std::string::npos || pct > close) {
        return host_port;
    }
    return host_port.substr(0, pct) + host_port.substr(close);
}

namespace {

// The reverse of split_host_port. The host must come without brackets, because any colon in it
// adds a pair.
std::string join_host_port(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

std::string endpoint_text(const addrinfo* ai) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    unsigned port = ss.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return join_host_port(address_text(ss), std::to_string(port));
}

// Frees the whole list through its head, so no entry may be used once the owning AddrList is gone.
struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A UDP socket "connected" to the renderer: nothing is sent, but the system picks the route and
// so the local address that the renderer can reach us on.
Result<std::string> local_address_towards(const std::string& host_port) {
    auto hp = split_host_port(host_port);
    if (!hp) {
        return fail_wrap("dial udp", hp.error());
    }
    const auto& [host, port] = *hp;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // An empty host becomes null, which without AI_PASSIVE means loopback.
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        return fail("dial udp: lookup " + (host.empty() ? port : host) + ": " + lookup_text(rc));
    }
    AddrList list(res);
    std::string last;
    // Entries are tried in the resolver's order and the first with a route wins. An IPv6 entry on
    // a machine without an IPv6 route fails in connect and the next one gets its turn; only the
    // latest failure is reported.
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        UniqueFd s(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0) {
            last = "dial udp " + endpoint_text(ai) + ": socket: " + errno_reason(errno);
            continue;
        }
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            last = "dial udp " + endpoint_text(ai) + ": connect: " + errno_reason(errno);
            continue;
        }
        // Connecting an unbound UDP socket makes the system fill in its local address. The
        // temporary port that comes with it is dropped by address_text.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            last = "dial udp " + endpoint_text(ai) + ": getsockname: " + errno_reason(errno);
            continue;
        }
        return address_text(local);
    }
    return fail(last.empty() ? "dial udp " + host_port + ": no address" : last);
}

struct ListenFailure {
    // Tells pick_free_port whether a different port could help; other failures end its search.
    bool in_use = false;
    Error err;
};

// Opens a TCP listener on host:port and closes it again at once.
std::optional<ListenFailure> try_listen(const std::string& host, unsigned port) {
    const std::string addr = join_host_port(host, std::to_string(port));
    // The search can walk past the last port: from 65000, with 536 ports in use, it reaches 65536.
    // As this does not count as in use, the search stops here.
    if (port > 65535) {
        return ListenFailure{
            false, Error("listen tcp: address " + std::to_string(port) + ": invalid port")};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE an empty host means all interfaces rather than loopback.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        return ListenFailure{false, Error("listen tcp: lookup " + host + ": " + lookup_text(rc))};
    }
    AddrList list(res);
    UniqueFd s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        return ListenFailure{false,
                             Error("listen tcp " + addr + ": socket: " + errno_reason(errno))};
    }
    // Like the media server that binds the port later: connections of the previous cast left
    // in TIME_WAIT must not make the port look busy.
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.get(), res->ai_addr, res->ai_addrlen) != 0) {
        // Saved first, because building the message may change errno, and both the flag and the
        // text need it.
        const int err = errno;
        return ListenFailure{err == EADDRINUSE,
                             Error("listen tcp " + addr + ": bind: " + errno_reason(err))};
    }
    // A successful bind is not enough: with SO_REUSEADDR, Linux lets two sockets bind the same
    // port while neither listens, and the clash shows only here.
    if (::listen(s.get(), 1) != 0) {
        const int err = errno;
        return ListenFailure{err == EADDRINUSE,
                             Error("listen tcp " + addr + ": listen: " + errno_reason(err))};
    }
    return std::nullopt;
}

// Name resolution bounded by a deadline: getaddrinfo itself cannot be interrupted, so a slow
// lookup runs on a thread of its own that we stop waiting for. The shared record outlives
// whichever side finishes last and frees the result.
struct Lookup {
    // Guards done and res once the lookup thread runs; before that, resolve_tcp writes them
    // without it.
    std::mutex mu;
    std::condition_variable cv;
    // Set after a failed lookup too; res is then null.
    bool done = false;
    addrinfo* res = nullptr;
    ~Lookup() {
        if (res != nullptr) {
            freeaddrinfo(res);
        }
    }
};

// Returns null when the deadline passes or no thread can be started, and a record with a null res
// when the name does not resolve. Callers must check both.
std::shared_ptr<Lookup> resolve_tcp(const std::string& host, const std::string& port,
                                    Clock::time_point deadline) {
    auto lk = std::make_shared<Lookup>();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    const char* node = host.empty() ? nullptr : host.c_str();
    if (getaddrinfo(node, port.c_str(), &hints, &lk->res) == 0) {
        lk->done = true;
        return lk;
    }
    // After a failure the content of res is not guaranteed, and the destructor would free whatever
    // it held.
    lk->res = nullptr;
    try {
        // Everything is captured by value: this function may return at the deadline while the
        // thread still uses the names and the record.
        std::thread([lk, host, port] {
            addrinfo h{};
            h.ai_family = AF_UNSPEC;
            h.ai_socktype = SOCK_STREAM;
            addrinfo* r = nullptr;
            if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &h, &r) != 0) {
                r = nullptr;
            }
            std::lock_guard g(lk->mu);
            lk->res = r;
            lk->done = true;
            lk->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock g(lk->mu);
    // The predicate covers both a spurious wakeup and a lookup that finished before the wait
    // began.
    if (!lk->cv.wait_until(g, deadline, [&] { return lk->done; })) {
        return nullptr;
    }
    return lk;
}

bool connect_before(const addrinfo* ai, Clock::time_point deadline) {
    UniqueFd s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        return false;
    }
    // A non-blocking connect may succeed at once; otherwise EINPROGRESS means that the outcome is
    // still to come.
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{s.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // Going round again recomputes the time left, so signals cannot stretch the wait beyond
        // the deadline.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A refused connection also ends the poll, so only SO_ERROR tells success from failure.
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

}  // namespace

Result<std::string> listen_address_for(const std::string& url) {
    auto u = parse_url(url);
    if (!u) {
        return fail_wrap("URLtoListenIPandPort parse error", u.error());
    }
    std::string target = u->host;
    if (u->port().empty()) {
        if (u->scheme == "http") {
            target += ":80";
        } else if (u->scheme == "https") {
            target += ":443";
        }
    }
    auto local = local_address_towards(target);
    if (!local) {
        return fail_wrap("URLtoListenIPandPort UDP call error", local.error());
    }
    auto port = pick_free_port(*local, kFirstPort);
    if (!port) {
        return fail_wrap("URLtoListenIPandPort port error", port.error());
    }
    // The zone of a link-local address stays in, since binding to it needs the interface;
    // without_zone removes it for other hosts.
    return join_host_port(*local, *port);
}

Result<std::string> pick_free_port(const std::string& local_address, unsigned port) {
    std::optional<Error> last;
    for (unsigned i = 0; i < kPortTries; ++i, ++port) {
        auto failure = try_listen(local_address, port);
        if (!failure) {
            return std::to_string(port);
        }
        // Only a busy port is worth another try; a bad address, for instance, would fail the same
        // way on each port.
        if (!failure->in_use) {
            return fail_wrap("port pick error", failure->err);
        }
        last = std::move(failure->err);
    }
    // Reached only after each try found its port in use, so last holds an error.
    return fail_wrap("port pick error. Checked " + std::to_string(kPortTries) + " ports", *last);
}

Result<std::string> next_listen_address(const std::string& host_port) {
    auto hp = split_host_port(host_port);
    if (!hp) {
        return std::unexpected(hp.error());
    }
    const auto port = whole_number<unsigned>(hp->second);
    if (!port) {
        return fail("address " + host_port + ": invalid port");
    }
    auto next = pick_free_port(hp->first, *port + 1);
    if (!next) {
        return std::unexpected(next.error());
    }
    return join_host_port(hp->first, *next);
}

bool host_port_is_alive(const std::string& host_port) {
    const auto deadline = Clock::now() + kProbeTimeout;
    auto hp = split_host_port(host_port);
    if (!hp) {
        return false;
    }
    auto lk = resolve_tcp(hp->first, hp->second, deadline);
    if (!lk || lk->res == nullptr) {
        return false;
    }
    // The addresses share the deadline, so a first one that never answers uses up the time of
    // those after it.
    for (const addrinfo* ai = lk->res; ai != nullptr; ai = ai->ai_next) {
        if (connect_before(ai, deadline)) {
            return true;
        }
    }
    return false;
}

namespace {

// The numeric form without a zone, the form in which the media server reports a request's peer.
std::string bare_address(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    // Still empty for other address families, such as the link-layer entries in an interface list;
    // add_once drops those.
    return buf;
}

// Keeps the first occurrence, so the order of insertion is the order of the result.
void add_once(std::vector<std::string>& list, std::string addr) {
    if (!addr.empty() && std::find(list.begin(), list.end(), addr) == list.end()) {
        list.push_back(std::move(addr));
    }
}

}  // namespace

std::vector<std::string> local_addresses() {
    // Loopback is this machine whatever the interfaces say (lo may be down in a bare namespace
    // and still carry the traffic of the machine to itself).
    std::vector<std::string> out = {"127.0.0.1", "::1"};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (ifa->ifa_addr != nullptr) {
            add_once(out, bare_address(ifa->ifa_addr));
        }
    }
    freeifaddrs(list);
    return out;
}

Result<std::vector<std::string>> renderer_peers(const std::string& renderer_url) {
    auto u = parse_url(renderer_url);
    if (!u) {
        return fail(u.error());
    }
    const std::string host = u->hostname();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service is given because only the addresses matter. The SOCK_STREAM hint avoids a repeat
    // of each address per socket type.
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        return fail("lookup " + host + ": " + lookup_text(rc));
    }
    AddrList resolved(res);
    std::vector<std::string> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        add_once(out, bare_address(ai->ai_addr));
    }
    // A renderer on this very machine resolves to an address that also appears here; add_once
    // keeps it single.
    for (auto& local : local_addresses()) {
        add_once(out, std::move(local));
    }
    return out;
}

}  // namespace velza::utils
