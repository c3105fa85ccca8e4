// This machine's side: what kind of interface a name is, which addresses lie in a network, the
// route table of /proc/net/route, and the path to a renderer as a cast would choose it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/network_check.h"
#include "tests/support/http_fixture.h"

namespace velza::doctor {
namespace {

// The kind follows from the name together with three flags, and neither is enough alone: wg0 is a
// VPN with no flag set, while "office" is one by its TUN flag.
TEST(NetworkCheck, KindsOfInterfaces) {
    struct Case {
        std::string name;
        bool loopback = false;
        bool tun = false;
        bool bridge = false;
        // It has no default although the flags before it do, so each row spells out all five
        // values.
        InterfaceKind kind;
    };
    // The bridge flag does not settle the kind: br0, br-3f2a9c1d and virbr0 all have it set, yet
    // they are expected as Plain, ContainerBridge and VirtualMachine. A change to the name
    // patterns must keep these three apart.
    const std::vector<Case> cases = {
        {"eth0", false, false, false, InterfaceKind::Plain},
        {"wlp3s0", false, false, false, InterfaceKind::Plain},
        {"enp0s31f6", false, false, false, InterfaceKind::Plain},
        {"cp0", false, false, false, InterfaceKind::Plain},
        // A bridge of the user's own over the LAN card leads to the LAN.
        {"br0", false, false, true, InterfaceKind::Plain},
        {"lo", true, false, false, InterfaceKind::Loopback},
        {"wg0", false, false, false, InterfaceKind::Vpn},
        {"tun0", false, true, false, InterfaceKind::Vpn},
        {"tailscale0", false, false, false, InterfaceKind::Vpn},
        {"ppp0", false, false, false, InterfaceKind::Vpn},
        // Whatever it is called, a TUN device is a tunnel.
        {"office", false, true, false, InterfaceKind::Vpn},
        {"docker0", false, false, true, InterfaceKind::ContainerBridge},
        {"br-3f2a9c1d", false, false, true, InterfaceKind::ContainerBridge},
        {"cni0", false, false, true, InterfaceKind::ContainerBridge},
        {"podman1", false, false, true, InterfaceKind::ContainerBridge},
        {"lxcbr0", false, false, true, InterfaceKind::ContainerBridge},
        {"virbr0", false, false, true, InterfaceKind::VirtualMachine},
        {"vboxnet0", false, false, false, InterfaceKind::VirtualMachine},
        {"vmnet8", false, false, false, InterfaceKind::VirtualMachine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_interface(c.name, c.loopback, c.tun, c.bridge), c.kind);
    }
    EXPECT_EQ(kind_name(InterfaceKind::Vpn), "VPN");
    EXPECT_EQ(kind_name(InterfaceKind::ContainerBridge), "container bridge");
    EXPECT_EQ(kind_name(InterfaceKind::VirtualMachine), "virtual machine adapter");
    // A plain interface has an empty name, so text built from it must cope with having nothing to
    // show.
    EXPECT_EQ(kind_name(InterfaceKind::Plain), "");
}

TEST(NetworkCheck, AddressesInNetworks) {
    struct Case {
        std::string address;
        // Holds an interface's own address with its prefix length, not the network's base address,
        // so host bits on both sides have to be ignored when comparing.
        InterfaceAddress network;
        bool in;
    };
    const std::vector<Case> cases = {
        {"10.77.0.1", {"10.77.0.2", 24}, true},
        {"10.77.1.1", {"10.77.0.2", 24}, false},
        {"10.77.1.1", {"10.77.0.2", 16}, true},
        {"192.168.1.9", {"192.168.1.200", 25}, false},
        {"192.168.1.201", {"192.168.1.200", 25}, true},
        {"1.2.3.4", {"10.0.0.1", 0}, true},
        {"fe80::1%cp0", {"fe80::2", 64}, true},
        {"fd00::1", {"fe80::2", 64}, false},
        {"10.77.0.1", {"fe80::2", 64}, false},  // families do not mix
        {"tv.local", {"10.77.0.2", 24}, false},
        {"10.77.0.1", {"10.77.0.2", 33}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " in " + c.network.address + "/" +
                     std::to_string(c.network.prefix));
        EXPECT_EQ(in_network(c.address, c.network), c.in);
    }
}

TEST(NetworkCheck, RoutesOfProcNetRoute) {
    // The kernel prints addresses as hex words, here in little-endian order, so the bytes read
    // backwards: 0101A8C0 is C0 A8 01 01, or 192.168.1.1. The mask 00FFFFFF has 24 bits set and so
    // becomes prefix 24.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
        "wg0\t00000A0A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "broken\tXYZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const auto routes = parse_proc_routes(table);
    // The header and the row with the unreadable destination XYZ are left out without failing the
    // rest. Stopping here on a wrong size also protects the indexing below.
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].destination, "0.0.0.0");
    EXPECT_EQ(routes[0].prefix, 0);
    EXPECT_EQ(routes[0].gateway, "192.168.1.1");
    EXPECT_EQ(routes[1].destination, "192.168.1.0");
    EXPECT_EQ(routes[1].prefix, 24);
    // A gateway of 00000000 means the network is directly attached, and it is told as an empty
    // string rather than 0.0.0.0.
    EXPECT_EQ(routes[1].gateway, "");
    EXPECT_EQ(routes[2].destination, "10.10.0.0");
    EXPECT_EQ(routes[2].prefix, 16);

    struct Case {
        std::string address;
        std::string interface;
        std::string gateway;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", "wlan0", ""},
        {"10.10.3.4", "wg0", ""},
        {"8.8.8.8", "wlan0", "192.168.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = route_to(c.address, routes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->interface, c.interface);
        EXPECT_EQ(r->gateway, c.gateway);
    }
    // With no routes there is not even a default to fall back on, so the result is empty.
    EXPECT_FALSE(route_to("8.8.8.8", {}));
}

TEST(NetworkCheck, ARendererOnLoopbackIsServedOnLoopback) {
    velza::testing::HttpFixture renderer(
        [](const velza::testing::RecordedRequest&) { return velza::testing::FixtureReply{}; });
    const auto interfaces = local_interfaces();
    auto path = serving_path(renderer.base_url() + "/description.xml", interfaces);
    // The path is dereferenced below, so a failure has to stop the test here, with its message
    // shown.
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->local_address, "127.0.0.1");
    EXPECT_EQ(path->renderer_address, "127.0.0.1");
    EXPECT_EQ(path->interface, "lo");
    EXPECT_EQ(path->kind, InterfaceKind::Loopback);
    EXPECT_TRUE(path->directly_connected);
    // Just a lower bound, since the port actually chosen may differ from run to run.
    EXPECT_GE(path->port, 3500u);
    EXPECT_EQ(path->why, "127.0.0.1 is on lo's network 127.0.0.0/8");

    auto bad = serving_path("gopher://x", interfaces);
    ASSERT_FALSE(bad);
    // Only the start of the message is fixed; what follows the colon is left open.
    EXPECT_TRUE(bad.error().message().starts_with("URLtoListenIPandPort UDP call error: "))
        << bad.error().message();
}

}  // namespace
}  // namespace velza::doctor
