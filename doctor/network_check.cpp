// Interfaces, their kinds, and the route to a renderer.

#include "doctor/network_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "utils/ip_tools.h"

namespace velza::doctor {

namespace {

// Lists the machine's interfaces with a kind for each, and works out how a renderer is reached
// from here. The interface list is gathered first and handed to serving_path(), which finds the
// serving address in it and then tries three explanations in turn: the renderer is on the serving
// interface's network, it is this machine itself, or the kernel's IPv4 route table leads to it.
// Addresses travel as numeric text and are turned into bytes for each comparison. No state is kept
// between calls.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return starts_with(s, p); });
}

int prefix_of(const sockaddr* mask) {
    if (mask == nullptr) {
        return 0;
    }
    const unsigned char* bytes = nullptr;
    std::size_t n = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        n = 16;
    }
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bits += __builtin_popcount(bytes[i]);
    }
    return bits;
}

// Writes the address without a zone, so an IPv6 link-local address is plain "fe80::1" here;
// serving_path() strips its own address the same way before it compares the two texts. Another
// family gives "".
std::string numeric(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The address bytes of a numeric IPv4 or IPv6 address (zone dropped); 0 bytes when it is none.
std::size_t address_bytes(std::string_view text, std::array<unsigned char, 16>& out) {
    std::string bare(text.substr(0, text.find('%')));
    if (inet_pton(AF_INET, bare.c_str(), out.data()) == 1) {
        return 4;
    }
    if (inet_pton(AF_INET6, bare.c_str(), out.data()) == 1) {
        return 16;
    }
    return 0;
}

std::string network_text(const InterfaceAddress& a) {
    std::array<unsigned char, 16> b{};
    const std::size_t n = address_bytes(a.address, b);
    for (std::size_t i = 0; i < n; ++i) {
        // How many leading bits of this byte belong to the network. With prefix 20 the first two
        // bytes keep 8, the third keeps 20 - 16 = 4 (mask 0xF0), and the fourth, at -4, is clamped
        // to 0.
        const int keep = std::clamp(a.prefix - static_cast<int>(i) * 8, 0, 8);
        b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(n == 4 ? AF_INET : AF_INET6, b.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(a.prefix);
}

std::string ipv4_of_hex(std::string_view hex) {
    // /proc/net/route writes each address as the hexadecimal of its 32-bit word in host order.
    auto v = std::uint32_t{0};
    for (char c : hex) {
        const int d = hex_value(c);
        if (d < 0) {
            return {};
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    in_addr a{};
    // Stored without a byte swap, because the text is the word as the kernel holds it. On a
    // little-endian machine "0101A8C0" lands in memory as C0 A8 01 01, which is 192.168.1.1.
    a.s_addr = v;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

std::string_view kind_name(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::Vpn:
            return "VPN";
        case InterfaceKind::ContainerBridge:
            return "container bridge";
        case InterfaceKind::VirtualMachine:
            return "virtual machine adapter";
        // Kinds that call for no remark give an empty text. They are listed in place of a default
        // so that a compiler can warn when a new kind is not handled.
        case InterfaceKind::Plain:
        case InterfaceKind::Loopback:
            break;
    }
    return "";
}

// The order of the tests is the rule: the first that fits wins. "vethvm" has to be tried before
// the container prefix "veth", and names go before the tun flag, since a virtual machine's vnet0
// is a TAP device and would pass for a VPN. "br-" takes in Docker's bridges but not br0.
InterfaceKind classify_interface(std::string_view name, bool loopback, bool tun, bool bridge) {
    if (loopback) {
        return InterfaceKind::Loopback;
    }
    // Virtual machine managers first: libvirt's virbr is a bridge, and VMware's and VirtualBox's
    // host adapters are TAP-like, yet neither leads to the TV.
    if (starts_with_any(name, {"virbr", "vboxnet", "vmnet", "vnet", "vmbr", "vethvm", "utm"})) {
        return InterfaceKind::VirtualMachine;
    }
    if (starts_with_any(name, {"docker", "br-", "cni", "podman", "lxcbr", "lxdbr", "flannel",
                               "cali", "weave", "veth", "cbr", "kube"})) {
        return InterfaceKind::ContainerBridge;
    }
    if (tun || starts_with_any(name, {"tun", "tap", "wg", "ppp", "tailscale", "zt", "utun", "ipsec",
                                      "nordlynx", "proton", "mullvad", "gpd", "cscotun", "vpn"})) {
        return InterfaceKind::Vpn;
    }
    (void)bridge;  // a bridge of the user's own (br0 over eth0) leads to the LAN like eth0
    return InterfaceKind::Plain;
}

// getifaddrs gives one entry for each address, so entries are gathered by name, and the result
// comes out sorted by name. An interface without an IP address is still listed, with no addresses.
// A failed call gives an empty list.
std::vector<LocalInterface> local_interfaces() {
    std::map<std::string, LocalInterface> by_name;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr) {
            continue;
        }
        auto& entry = by_name[i->ifa_name];
        // The kind is worked out once, at the first entry of a name, which saves the lookups under
        // /sys for its other addresses.
        if (entry.name.empty()) {
            entry.name = i->ifa_name;
            const std::string sys = "/sys/class/net/" + entry.name;
            entry.kind = classify_interface(entry.name, (i->ifa_flags & IFF_LOOPBACK) != 0,
                                            exists(sys + "/tun_flags"), exists(sys + "/bridge"));
        }
        entry.up = entry.up || (i->ifa_flags & IFF_UP) != 0;
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read.
        if (i->ifa_addr &&
            (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
            entry.addresses.push_back({numeric(i->ifa_addr), prefix_of(i->ifa_netmask)});
        }
    }
    freeifaddrs(list);
    std::vector<LocalInterface> out;
    for (auto& [name, entry] : by_name) {
        out.push_back(std::move(entry));
    }
    return out;
}

bool in_network(std::string_view address, const InterfaceAddress& network) {
    std::array<unsigned char, 16> a{}, b{};
    const std::size_t na = address_bytes(address, a);
    const std::size_t nb = address_bytes(network.address, b);
    // Text that is not a numeric address, such as a host name, is in no network, nor is IPv4 in an
    // IPv6 one. The range test also keeps the bit loop inside the address bytes.
    if (na == 0 || na != nb || network.prefix < 0 || network.prefix > static_cast<int>(na * 8)) {
        return false;
    }
    for (int bit = 0; bit < network.prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

std::vector<Route> parse_proc_routes(std::string_view text) {
    std::vector<Route> out;
    std::size_t pos = 0;
    bool header = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (header) {  // "Iface Destination Gateway Flags ..."
            header = false;
            continue;
        }
        std::vector<std::string_view> f;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') {
                ++j;
            }
            if (j > i) {
                f.push_back(line.substr(i, j - i));
            }
            i = j;
        }
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        if (f.size() < 8) {
            continue;
        }
        const std::string dest = ipv4_of_hex(f[1]);
        const std::string gateway = ipv4_of_hex(f[2]);
        const std::string mask = ipv4_of_hex(f[7]);
        if (dest.empty() || gateway.empty() || mask.empty()) {
            continue;
        }
        in_addr m{};
        inet_pton(AF_INET, mask.c_str(), &m);
        out.push_back(Route{.interface = std::string(f[0]),
                            .destination = dest,
                            .prefix = __builtin_popcount(m.s_addr),
                            .gateway = gateway == "0.0.0.0" ? std::string() : gateway});
    }
    return out;
}

std::optional<Route> route_to(std::string_view address, const std::vector<Route>& routes) {
    std::optional<Route> best;
    for (const auto& r : routes) {
        if (in_network(address, {r.destination, r.prefix}) && (!best || r.prefix > best->prefix)) {
            best = r;
        }
    }
    return best;
}

Result<ServingPath> serving_path(const std::string& renderer_url,
                                 const std::vector<LocalInterface>& interfaces) {
    auto listen = utils::listen_address_for(renderer_url);
    if (!listen) {
        return std::unexpected(listen.error());
    }
    ServingPath path;
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[fe80::1%eth0]:3500" gives the port 3500 and, once brackets and zone are off, "fe80::1".
    const std::size_t colon = listen->rfind(':');
    std::string host = listen->substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    path.local_address = host.substr(0, host.find('%'));
    path.port = whole_number<unsigned>(listen->substr(colon + 1)).value_or(0);
    if (auto u = parse_url(renderer_url)) {
        path.renderer_host = u->hostname();
    }
    if (auto peers = utils::renderer_peers(renderer_url); peers && !peers->empty()) {
        path.renderer_address = peers->front();
    } else {
        // Without a peer address the host from the URL stands in. If that is a name and not an
        // address, it matches no network or route below and the last explanation is given.
        path.renderer_address = path.renderer_host;
    }
    // Points into the caller's list, which outlives its use here. It stays null when no interface
    // holds the local address, and path.interface then stays empty, which the last explanation
    // allows for.
    const InterfaceAddress* serving = nullptr;
    for (const auto& i : interfaces) {
        for (const auto& a : i.addresses) {
            if (a.address == path.local_address) {
                path.interface = i.name;
                path.kind = i.kind;
                serving = &a;
            }
        }
    }
    if (serving && in_network(path.renderer_address, *serving)) {
        path.directly_connected = true;
        path.why = path.renderer_address + " is on " + path.interface + "'s network " +
                   network_text(*serving);
        return path;
    }
    // The renderer may also be this machine itself (a renderer on loopback).
    for (const auto& i : interfaces) {
        for (const auto& a : i.addresses) {
            if (a.address == path.renderer_address) {
                path.directly_connected = true;
                path.why =
                    path.renderer_address + " is an address of this machine (" + i.name + ")";
                return path;
            }
        }
    }
    // Asked only after the interfaces gave no answer. This table holds IPv4 routes alone, so an
    // IPv6 renderer finds none in it and falls to the last branch, as does a table that could not
    // be read.
    auto table = read_small_file("/proc/net/route", 1u << 20);
    const auto route =
        table ? route_to(path.renderer_address, parse_proc_routes(*table)) : std::nullopt;
    if (route && route->gateway.empty()) {
        path.directly_connected = true;
        path.why = path.renderer_address + " is on the network " + route->destination + "/" +
                   std::to_string(route->prefix) + " of " + route->interface;
    } else if (route) {
        path.why = "no network of this machine holds " + path.renderer_address +
                   "; it is reached through the gateway " + route->gateway + " on " +
                   route->interface;
    } else {
        path.why = "no network of this machine holds " + path.renderer_address +
                   "; the system "
                   "routes it through " +
                   (path.interface.empty() ? std::string("no interface found") : path.interface);
    }
    return path;
}

}  // namespace velza::doctor
