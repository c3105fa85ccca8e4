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

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace velza {

namespace {

constexpr std::size_t kMaxDatagram = 8192;

// IPv4 addresses of the interfaces that are up and can multicast, once each.
std::vector<in_addr> multicast_interfaces() {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) {
            continue;
        }
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        bool seen = false;
        for (const auto& o : out) {
            seen = seen || o.s_addr == a.s_addr;
        }
        if (!seen) {
            out.push_back(a);
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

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
    if (status.size() > 12 && status[12] != ' ') {
        return false;
    }
    SsdpAnswer a;
    while (pos != std::string_view::npos && pos + 1 < datagram.size()) {
        const std::size_t start = pos + 1;
        pos = datagram.find('\n', start);
        const std::string_view line = trim_header_text(
            datagram.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (line.empty()) {
            break;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim_header_text(line.substr(0, colon));
        const std::string value(trim_header_text(line.substr(colon + 1)));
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

Result<std::vector<SsdpAnswer>> ssdp_search(const std::string& search_target, int mx_seconds,
                                            std::chrono::milliseconds wait) {
    const auto interfaces = multicast_interfaces();
    if (interfaces.empty()) {
        return fail("no usable multicast interface");
    }
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return fail("socket: " + errno_reason(errno));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return fail("bind: " + errno_reason(errno));
    }
    const unsigned char ttl = 2;
    ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    const unsigned char loop = 1;
    ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    const std::string msg =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "
        "\"ssdp:discover\"\r\nMX: " +
        std::to_string(mx_seconds) + "\r\nST: " + search_target + "\r\n\r\n";
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);

    int sent = 0;
    std::string last_error;
    for (const auto& ifa : interfaces) {
        if (::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
            last_error = "setsockopt IP_MULTICAST_IF: " + errno_reason(errno);
            continue;
        }
        if (::sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group) < 0) {
            char addr[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &ifa, addr, sizeof addr);
            last_error =
                std::string("write udp ") + addr + "->239.255.255.250:1900: " + errno_reason(errno);
            continue;
        }
        ++sent;
    }
    if (sent == 0) {
        return fail(last_error.empty() ? "no usable multicast interface" : last_error);
    }

    std::vector<SsdpAnswer> answers;
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string buf(kMaxDatagram + 1, '\0');
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{sock.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            continue;  // the loop ends on the clock
        }
        // MSG_TRUNC gives the datagram's real length, so an oversized one is recognised.
        const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 || static_cast<std::size_t>(n) > kMaxDatagram) {
            continue;
        }
        SsdpAnswer a;
        if (parse_ssdp_answer(std::string_view(buf.data(), static_cast<std::size_t>(n)), a)) {
            answers.push_back(std::move(a));
        }
    }
    return answers;
}

}  // namespace velza
