// The SSDP search client. One UDP socket sends the M-SEARCH through each usable interface in
// turn (IP_MULTICAST_IF) and receives the unicast answers until the wait is over.

#include "base/ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "base/unique_fd.h"

namespace velza {

namespace {

constexpr std::size_t kMaxDatagram = 8192;

// IPv4 addresses of the interfaces that are up and can multicast, once each; and the indexes of
// such interfaces that have an IPv6 address (link-local counts), once each.
struct MulticastInterfaces {
    std::vector<in_addr> v4;
    std::vector<unsigned> v6;
};

// getifaddrs gives one entry per address, so an interface with two IPv4 addresses is searched from
// both, while one with two IPv6 addresses is entered once by its index. When the list cannot be
// read, both vectors stay empty.
MulticastInterfaces multicast_interfaces() {
    MulticastInterfaces out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An entry may carry no address at all, so the null test must come before the family is
        // read below.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
            (i->ifa_flags & IFF_MULTICAST) == 0) {
            continue;
        }
        if (i->ifa_addr->sa_family == AF_INET) {
            const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            bool seen = false;
            for (const auto& o : out.v4) {
                seen = seen || o.s_addr == a.s_addr;
            }
            if (!seen) {
                out.v4.push_back(a);
            }
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const unsigned index = ::if_nametoindex(i->ifa_name);
            if (index != 0 && std::find(out.v6.begin(), out.v6.end(), index) == out.v6.end()) {
                out.v6.push_back(index);
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

// Checks the status line, then walks the headers up to the first blank line. out is written only
// on success and then as a whole, so from and scope_id are reset too and the caller must fill them
// in afterwards.
bool parse_ssdp_answer(std::string_view datagram, SsdpAnswer& out) {
    if (datagram.size() > kMaxDatagram) {
        return false;
    }
    std::size_t pos = datagram.find('\n');
    const std::string_view status = trim_header_text(datagram.substr(0, pos));
    // "HTTP/1.1 200 OK": the version and the code count; the reason phrase does not.
    if (status.size() < 12 || !iequals(status.substr(0, 7), "HTTP/1.") ||
        status.substr(8, 4) != " 200") {
        return false;
    }
    // The code must end here: "HTTP/1.1 200" and "HTTP/1.1 200 OK" pass, "HTTP/1.1 2000" does not.
    if (status.size() > 12 && status[12] != ' ') {
        return false;
    }
    SsdpAnswer a;
    // pos stands on the newline that ended the previous line. A datagram with no newline skips the
    // loop and fails for want of a location.
    while (pos != std::string_view::npos && pos + 1 < datagram.size()) {
        const std::size_t start = pos + 1;
        pos = datagram.find('\n', start);
        const std::string_view line = trim_header_text(
            datagram.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (line.empty()) {
            break;
        }
        // Only the first colon separates, so a URL in the value keeps its own colons. A line
        // without a colon is passed over and does not spoil the answer.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim_header_text(line.substr(0, colon));
        const std::string value(trim_header_text(line.substr(colon + 1)));
        // A repeated header overwrites the earlier value, so the last one counts.
        if (iequals(name, "ST")) {
            a.st = value;
        } else if (iequals(name, "LOCATION")) {
            a.location = value;
        } else if (iequals(name, "USN")) {
            a.usn = value;
        } else if (iequals(name, "SERVER")) {
            a.server = value;
        }
    }
    // Without a location there is no description to read.
    if (a.location.empty()) {
        return false;
    }
    out = std::move(a);
    return true;
}

namespace {

// The HOST line has to name the group the message goes to, so each group gets a message of its
// own. MX is the longest delay in seconds a device may put before its answer; the caller has to
// choose a wait that covers it.
std::string search_message(const std::string& host, int mx_seconds,
                           const std::string& search_target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: " + host +
           "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx_seconds) +
           "\r\nST: " + search_target + "\r\n\r\n";
}

// A flood must not push a renderer's answer out of the receive queue before it is read.
void widen_receive_buffer(int fd) {
    // 1 << 20 is 1048576 bytes. The result is not looked at: with a smaller buffer the search
    // still works.
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

// Sends on both families first, then collects from both sockets under one deadline. A search that
// drew no answer is a success with an empty vector; an error means that nothing was sent or the
// IPv4 socket could not be set up.
Result<std::vector<SsdpAnswer>> ssdp_search(const std::string& search_target, int mx_seconds,
                                            std::chrono::milliseconds wait) {
    const auto interfaces = multicast_interfaces();
    if (interfaces.v4.empty() && interfaces.v6.empty()) {
        return fail("no usable multicast interface");
    }
    // Counts the sends that worked, over both families. last_error keeps the latest failure and is
    // reported only when this is still 0 after the sending.
    int sent = 0;
    std::string last_error;

    UniqueFd sock4(interfaces.v4.empty() ? -1 : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!interfaces.v4.empty()) {
        if (sock4.get() < 0) {
            return fail("socket: " + errno_reason(errno));
        }
        // The port stays 0, so the system picks a free one; the devices send their answers back to
        // it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(sock4.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return fail("bind: " + errno_reason(errno));
        }
        widen_receive_buffer(sock4.get());
        const unsigned char ttl = 2;
        ::setsockopt(sock4.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Loopback lets a renderer on this same machine hear the search.
        const unsigned char loop = 1;
        ::setsockopt(sock4.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        const std::string msg = search_message("239.255.255.250:1900", mx_seconds, search_target);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        // The socket has one outgoing multicast interface at a time, so it is set anew before each
        // send. An interface that fails is passed over and the others are still tried.
        for (const auto& ifa : interfaces.v4) {
            if (::setsockopt(sock4.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
                last_error = "setsockopt IP_MULTICAST_IF: " + errno_reason(errno);
                continue;
            }
            if (::sendto(sock4.get(), msg.data(), msg.size(), 0,
                         reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
                char addr[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &ifa, addr, sizeof addr);
                last_error = std::string("write udp ") + addr +
                             "->239.255.255.250:1900: " + errno_reason(errno);
                continue;
            }
            ++sent;
        }
    }

    // IPv6 is searched beside IPv4 where an interface has an address for it; a system without
    // IPv6 loses nothing, so its failures count only when nothing at all could be sent.
    UniqueFd sock6(interfaces.v6.empty() ? -1 : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock6.get() >= 0) {
        // Keeps IPv4 traffic off this socket, so the senders seen here are not IPv4 addresses in
        // mapped form.
        const int only = 1;
        ::setsockopt(sock6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        if (::bind(sock6.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            widen_receive_buffer(sock6.get());
            const int hops = 2;
            ::setsockopt(sock6.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            const unsigned loop = 1;
            ::setsockopt(sock6.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
            // ff02::c reaches the link-local side of a renderer; GUPnP renderers answer for
            // their unique-local and global addresses on the site-local ff05::c only.
            for (const char* group_addr : {"ff02::c", "ff05::c"}) {
                const std::string host = std::string("[") + group_addr + "]:1900";
                const std::string msg = search_message(host, mx_seconds, search_target);
                for (const unsigned index : interfaces.v6) {
                    sockaddr_in6 group{};
                    group.sin6_family = AF_INET6;
                    group.sin6_port = htons(1900);
                    // A link-local group exists on each link separately, so the address names the
                    // interface as well.
                    group.sin6_scope_id = index;
                    ::inet_pton(AF_INET6, group_addr, &group.sin6_addr);
                    const unsigned ifindex = index;
                    if (::setsockopt(sock6.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex,
                                     sizeof ifindex) != 0) {
                        last_error = "setsockopt IPV6_MULTICAST_IF: " + errno_reason(errno);
                        continue;
                    }
                    if (::sendto(sock6.get(), msg.data(), msg.size(), 0,
                                 reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
                        char name[IF_NAMESIZE] = {};
                        last_error = "write udp [" + std::string(group_addr) + "%" +
                                     (::if_indextoname(index, name) ? name : "?") +
                                     "]:1900: " + errno_reason(errno);
                        continue;
                    }
                    ++sent;
                }
            }
        } else if (last_error.empty()) {
            last_error = "bind: " + errno_reason(errno);
        }
    }
    if (sent == 0) {
        return fail(last_error.empty() ? "no usable multicast interface" : last_error);
    }

    std::vector<SsdpAnswer> answers;
    std::unordered_map<std::string, std::size_t> per_sender;
    // The wait starts once everything is sent, on the steady clock so that a change of the system
    // time neither cuts nor stretches it.
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string buf(kMaxDatagram + 1, '\0');
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // poll ignores a negative descriptor and reports no events for it, so a family without a
        // socket needs no case of its own.
        pollfd p[2] = {{sock4.get(), POLLIN, 0}, {sock6.get(), POLLIN, 0}};
        // The cast to milliseconds rounds down, so one is added: with 5.7 ms to go, left is 5 and
        // poll waits up to 6 rather than giving up before the deadline.
        const int r = ::poll(p, 2, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            continue;  // the loop ends on the clock
        }
        for (const auto& ready : p) {
            if (ready.fd < 0 || (ready.revents & POLLIN) == 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            // MSG_TRUNC gives the datagram's real length, so an oversized one is recognised.
            const ssize_t n = ::recvfrom(ready.fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            // n can exceed the buffer: a 9000-byte datagram gives n = 9000 with only 8193 bytes
            // stored, so this test has to come before the view of n bytes is made. A negative n,
            // such as when nothing is there to read, costs only this turn.
            if (n < 0 || static_cast<std::size_t>(n) > kMaxDatagram) {
                continue;
            }
            SsdpAnswer a;
            if (!parse_ssdp_answer(std::string_view(buf.data(), static_cast<std::size_t>(n)), a)) {
                continue;
            }
            char addr[INET6_ADDRSTRLEN] = {};
            if (from.ss_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, addr,
                            sizeof addr);
            } else if (from.ss_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
                a.scope_id = in6->sin6_scope_id;
            }
            a.from = addr;
            // Only answers that parsed are counted, by address without the port. The count goes up
            // before the comparison, so the 256th is kept and the 257th dropped. Repeats are kept
            // and count as well.
            if (++per_sender[a.from] > kMaxAnswersPerSender) {
                continue;
            }
            answers.push_back(std::move(a));
        }
    }
    return answers;
}

}  // namespace velza
