// The listener and the capacity: the listening socket, how many connections the descriptors of
// the process leave room for, and who is let in when a connection arrives (the per-address
// bound, the total, the reserve kept for preferred peers).

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "httphandlers/server_core.h"

namespace velza::httphandlers {

namespace {

// Connections one thread takes from the listener before it looks at its other work.
constexpr int kAcceptBatch = 16;

// The descriptors this process holds now.
rlim_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) {
        return 64;  // no /proc: a guess on the safe side
    }
    rlim_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::pair<std::string, bool> peer_of(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!sa) {
        return {"", false};
    }
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return {buf, (ntohl(in->sin_addr.s_addr) >> 24) == 127};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
            return {buf, (ntohl(v4.s_addr) >> 24) == 127};
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return {buf, IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)};
    }
    return {"", false};
}

bool loopback_peer(const std::string& peer) {
    in_addr v4{};
    if (::inet_pton(AF_INET, peer.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, peer.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<UniqueFd> open_listener(const std::string& addr) {
    auto hp = split_host_port(addr);
    if (!hp) {
        return fail_wrap("listen tcp " + addr, hp.error());
    }
    const auto& [host, port] = *hp;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                           &hints, &res);
    if (rc != 0 && host.empty()) {
        hints.ai_family = AF_INET;
        rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
    }
    if (rc != 0) {
        return fail("listen tcp " + addr + ": lookup " + host + ": " + ::gai_strerror(rc));
    }
    std::string err;
    bool in_use = false;  // the last failure was a port that another socket holds
    UniqueFd fd;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        in_use = false;
        fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          ai->ai_protocol));
        if (!fd) {
            err = "socket: " + errno_reason(errno);
            continue;
        }
        // A port that the previous cast left with connections in TIME_WAIT is free for us.
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ai->ai_family == AF_INET6 && host.empty()) {
            const int off = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            const int e = errno;
            in_use = e == EADDRINUSE;
            err = "bind: " + errno_reason(e);
            fd.reset();
            continue;
        }
        if (::listen(fd.get(), SOMAXCONN) != 0) {
            // Two reusable sockets may both bind a port that neither listens on yet; the second
            // to listen is the one that finds it taken.
            const int e = errno;
            in_use = e == EADDRINUSE;
            err = "listen: " + errno_reason(e);
            fd.reset();
            continue;
        }
        break;
    }
    ::freeaddrinfo(res);
    if (!fd && in_use) {
        // The same text as below, with the cause one can tell apart: the caller may move to
        // another port.
        return fail_wrap("listen tcp " + addr + ": " + err.substr(0, err.find(':')),
                         kErrAddressInUse);
    }
    if (!fd) {
        return fail("listen tcp " + addr + ": " + err);
    }
    return fd;
}

// The cores of the machine, as nginx counts them for "worker_processes auto". Not the cores this
// process is pinned to: a machine busy with other work hands out its time per thread, and a
// server with fewer threads than the machine has cores falls behind its share.
unsigned machine_cores() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online)
                      : std::max(1u, std::thread::hardware_concurrency());
}

// Raises the descriptor limit to what the system allows this process and gives the number of
// connections that leaves room for: of the limit, what the process holds already and what the
// server is about to open for itself (an epoll set and a wake-up per event thread) are gone, the
// rest of the program keeps a share for what it opens later (the renderer's calls, a
// transcoder's pipes), and each connection takes a socket and, for an answer from a file or a
// stream, one descriptor more.
unsigned connection_capacity(unsigned own_descriptors) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return 1000;
    }
    if (rl.rlim_cur != RLIM_INFINITY &&
        (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
        rlimit raised = rl;
        raised.rlim_cur =
            rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rl = raised;
        }
    }
    const rlim_t cur = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : rl.rlim_cur;
    const rlim_t held = open_descriptors() + own_descriptors;
    const rlim_t for_the_rest = std::clamp<rlim_t>(cur / 16, 8, 1024);
    if (cur <= held + for_the_rest + 2) {
        return 1;
    }
    const rlim_t cap = (cur - held - for_the_rest) / 2;
    return static_cast<unsigned>(std::min<rlim_t>(cap, 1 << 20));
}

void Loop::accept_some() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        const int fd = ::accept4(core->listen_fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pause_accepting(Clock::now());
            }
            return;  // none left (or the listener is gone)
        }
        auto [peer, loopback] = peer_of(reinterpret_cast<const sockaddr*>(&ss));
        if (!admit(UniqueFd(fd), std::move(peer), loopback)) {
            continue;
        }
        // Fairness between the threads: one that has just taken a connection lets the others
        // take the next ones, so that a burst spreads over the cores.
        if (core->loops.size() > 1) {
            return;
        }
    }
}

// Takes the connection on, or closes it when its address or the whole server is at its bound.
// Peers outside the reserve (strangers, who only ever get a refusal) hold at most their share of
// the total; when the total is reached, a stranger's connection is closed to let a preferred
// peer in.
bool Loop::admit(UniqueFd fd, std::string peer, bool loopback) {
    const bool bounded = !loopback;
    const bool preferred = loopback || !core->options.preferred || core->options.preferred(peer);
    if (!preferred) {
        const std::size_t strangers = core->strangers.fetch_add(1, std::memory_order_relaxed) + 1;
        if (strangers > core->stranger_total) {
            core->strangers.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    }
    const std::size_t open = core->open.fetch_add(1, std::memory_order_relaxed) + 1;
    if (open > core->total && !(preferred && make_room())) {
        core->open.fetch_sub(1, std::memory_order_relaxed);
        if (!preferred) {
            core->strangers.fetch_sub(1, std::memory_order_relaxed);
        }
        return false;
    }
    for (std::size_t peak = core->peak.load(std::memory_order_relaxed);
         open > peak && !core->peak.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
    }
    if (bounded) {
        std::lock_guard lk(core->peers_mu);
        unsigned& held = core->peers[peer];
        if (core->options.per_address && held >= core->options.per_address) {
            if (held == 0) {
                core->peers.erase(peer);
            }
            core->open.fetch_sub(1, std::memory_order_relaxed);
            if (!preferred) {
                core->strangers.fetch_sub(1, std::memory_order_relaxed);
            }
            return false;
        }
        ++held;
    }
    // Small answers (a callback's 200) leave at once; a file's header waits for its first bytes
    // through MSG_MORE instead.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Conn>();
    c->id = next_id++;
    const int sock = fd.get();
    c->fd = std::move(fd);
    c->peer = std::move(peer);
    c->bounded = bounded;
    c->preferred = preferred;
    c->since = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, sock, &ev) != 0) {
        if (bounded) {
            core->forget_peer(c->peer);
        }
        if (!preferred) {
            core->strangers.fetch_sub(1, std::memory_order_relaxed);
        }
        core->open.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    conns.emplace(c->id, std::move(c));
    return true;
}

// The process has no descriptor left for a connection: the listener leaves this loop's epoll
// set for a moment (it is level-triggered, and would only wake the loop again at once), as nginx
// does, while the connections already held go on and give theirs back.
void Loop::pause_accepting(Clock::time_point now) {
    if (accept_paused_until) {
        return;
    }
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, core->listen_fd.get(), nullptr);
    accept_paused_until = now + core->options.accept_pause;
}

void Loop::resume_accepting(Clock::time_point /*now*/) {
    accept_paused_until.reset();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerId;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, core->listen_fd.get(), &ev);
}

// Closes one stranger's connection of this loop; false when it has none.
bool Loop::evict_stranger() {
    for (auto& [id, c] : conns) {
        if (!c->preferred && c->phase != Conn::Phase::closed) {
            close_conn(*c);
            return true;
        }
    }
    return false;
}

// The total is reached and a preferred peer knocks: a stranger's connection goes, of this loop
// if it has one, else of another loop (told through its wake-ups). False when no stranger holds
// a connection anywhere.
bool Loop::make_room() {
    if (evict_stranger()) {
        return true;
    }
    if (core->strangers.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    for (auto& loop : core->loops) {
        if (loop.get() != this) {
            loop->wake(kEvictStranger);
        }
    }
    return true;
}

}  // namespace velza::httphandlers
