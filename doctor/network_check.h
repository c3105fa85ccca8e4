#pragma once
// This machine's side of a cast, as the doctor reports it: the network interfaces and what kind
// each is, and why Velza would serve a renderer on the address it picks (which interface and
// route lead to the renderer). The wrong local address is among the most reported failures of
// casting: a VPN, a container bridge or a virtual machine's adapter that the system routes the
// renderer through, or a renderer that is not on any network this machine is attached to.
//
// Threads: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velza::doctor {

// What an interface is, as far as casting cares.
enum class InterfaceKind { Plain, Loopback, Vpn, ContainerBridge, VirtualMachine };

// "VPN", "container bridge", "virtual machine adapter"; "" for Plain and Loopback.
[[nodiscard]] std::string_view kind_name(InterfaceKind kind);

struct InterfaceAddress {
    std::string address;  // numeric, without an IPv6 zone
    int prefix = 0;       // the network's prefix length
};

struct LocalInterface {
    std::string name;
    bool up = false;
    InterfaceKind kind = InterfaceKind::Plain;
    std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6, in the order the system gives
};

// The kind from the interface's name and what the system says of it (`tun`: it is a TUN/TAP
// device; `bridge`: it is a bridge), for the names that VPN clients, container engines and
// virtual machine managers give their interfaces ("wg0", "tun0", "docker0", "br-1a2b",
// "virbr0", "vboxnet0", "vmnet8", ...).
[[nodiscard]] InterfaceKind classify_interface(std::string_view name, bool loopback, bool tun,
                                               bool bridge);

// Every interface of this machine with its addresses, in name order.
[[nodiscard]] std::vector<LocalInterface> local_interfaces();

// Whether `address` lies inside address/prefix (both numeric, of one family).
[[nodiscard]] bool in_network(std::string_view address, const InterfaceAddress& network);

// An IPv4 route of /proc/net/route.
struct Route {
    std::string interface;
    std::string destination;  // "10.77.0.0", "0.0.0.0" for the default
    int prefix = 0;
    std::string gateway;  // "" when the network is directly connected
};
// The parse half of /proc/net/route (its hexadecimal, little-endian words).
[[nodiscard]] std::vector<Route> parse_proc_routes(std::string_view text);
// The route the system takes to an IPv4 address: the longest prefix that holds it.
[[nodiscard]] std::optional<Route> route_to(std::string_view address,
                                            const std::vector<Route>& routes);

// How this machine reaches a renderer, and what it would serve on.
struct ServingPath {
    std::string renderer_host;     // as the URL names it
    std::string renderer_address;  // numeric
    std::string local_address;     // what the media server would listen on
    unsigned port = 0;             // the first free port from 3500 upward
    std::string interface;         // the interface that holds local_address ("" when none does)
    InterfaceKind kind = InterfaceKind::Plain;
    // The renderer lies inside a network of that interface (or is this machine itself).
    bool directly_connected = false;
    std::string why;  // "10.77.0.1 is on cp0's network 10.77.0.0/24", "via 192.168.1.1 on wlan0"
};

// Works out the path to the renderer of `renderer_url` as a cast would choose it
// (utils::listen_address_for). Errors are that function's ("URLtoListenIPandPort ...").
[[nodiscard]] Result<ServingPath> serving_path(const std::string& renderer_url,
                                               const std::vector<LocalInterface>& interfaces);

}  // namespace velza::doctor
