// Listen endpoints and liveness probes on real sockets: loopback for the port walk, and a network
// namespace of the test's own for routes that do not exist and hosts that drop packets.
//
// The PortRange tests bind ports from 3500 upward, as every cast does, and other test executables
// run in parallel under ctest pick ports there too. As root the checks therefore run on a
// loopback of their own (a private network namespace), where nobody else can hold or free a
// port under them; otherwise they hold an advisory lock on velza-port-range.lock in the build
// folder (shared by the executables of one ctest run, and nothing left in /tmp) and skip when a
// port they need is held by another program.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/taken_port.h"
#include "utils/ip_tools.h"

namespace velza::utils {
namespace {

class PortRangeLock {
  public:
    PortRangeLock()
        : fd_(::open(VELZA_BINARY_DIR "/velza-port-range.lock", O_CREAT | O_RDWR | O_CLOEXEC,
                     0666)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~PortRangeLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    PortRangeLock(const PortRangeLock&) = delete;
    PortRangeLock& operator=(const PortRangeLock&) = delete;

  private:
    int fd_;
};

// A listening TCP socket on host:port (port 0: any), closed with the value. It sets
// SO_REUSEADDR, so that a connection of an earlier test left in TIME_WAIT does not keep it from
// taking its port; being a listener, it still keeps every other socket off that port.
class Listener {
  public:
    Listener(const std::string& host, unsigned port) {
        const bool v6 = host.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] unsigned port() const { return port_; }

  private:
    int fd_ = -1;
    unsigned port_ = 0;
};

// Whether a port could be served right now (as the media server would bind it).
bool port_free(const std::string& host, unsigned port) {
    return Listener(host, port).ok();
}

// Runs body on a thread that has a network namespace of its own (gone with the thread), set up
// by the shell commands given. Child processes started from that thread inherit it.
template <typename Body>
void in_private_netns(const std::string& setup, Body body) {
    std::string failure;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare(CLONE_NEWNET) failed";
            return;
        }
        if (std::system(setup.c_str()) != 0) {
            failure = "namespace setup failed: " + setup;
            return;
        }
        body();
    });
    t.join();
    ASSERT_EQ(failure, "");
}

// Runs the checks of a PortRange test where no other program can take or free the ports they
// count on: a private loopback as root, else under the shared lock.
template <typename Body>
void on_own_loopback(Body body) {
    if (testing::running_as_root()) {
        in_private_netns("ip link set lo up", body);
        return;
    }
    PortRangeLock lock;
    body();
}

#define SKIP_UNLESS_FREE(host, port)                                                            \
    if (!port_free(host, port)) {                                                               \
        GTEST_SKIP() << "port " << (port) << " on " << (host) << " is held by another program"; \
    }

TEST(PortRange, ListenEndpointIsTheLocalAddressAndPort3500) {
    on_own_loopback([] {
        SKIP_UNLESS_FREE("127.0.0.1", 3500);
        SKIP_UNLESS_FREE("::1", 3500);
        Listener renderer("127.0.0.1", 0);
        ASSERT_TRUE(renderer.ok());
        const std::string rport = std::to_string(renderer.port());
        struct Case {
            std::string url, want;
        };
        const std::vector<Case> cases = {
            {"http://127.0.0.1:" + rport + "/description.xml", "127.0.0.1:3500"},
            {"http://127.0.0.1/description.xml", "127.0.0.1:3500"},  // probes port 80
            {"https://127.0.0.1/control", "127.0.0.1:3500"},         // probes port 443
            {"http://127.0.0.1:49494/AVTransport/control", "127.0.0.1:3500"},
            {"http://[::1]:" + rport + "/description.xml", "[::1]:3500"},
            {"http://[::1]/description.xml", "[::1]:3500"},
            {"ftp://127.0.0.1:21/x", "127.0.0.1:3500"},  // a port makes any scheme work
        };
        for (const auto& c : cases) {
            auto got = listen_address_for(c.url);
            ASSERT_TRUE(got) << c.url << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.url;
        }
    });
}

TEST(PortRange, SkipsPortsInUse) {
    on_own_loopback([] {
        Listener a("127.0.0.1", 3500), b("127.0.0.1", 3501);
        if (!a.ok() || !b.ok()) {
            GTEST_SKIP() << "ports 3500/3501 are held by another program";
        }
        SKIP_UNLESS_FREE("127.0.0.1", 3502);
        auto got = listen_address_for("http://127.0.0.1:49494/description.xml");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "127.0.0.1:3502");

        auto port = pick_free_port("127.0.0.1", 3500);
        ASSERT_TRUE(port);
        EXPECT_EQ(*port, "3502");
        // A listener on every address takes the port on loopback too.
        Listener any("0.0.0.0", 3502);
        if (any.ok()) {
            SKIP_UNLESS_FREE("127.0.0.1", 3503);
            auto next = pick_free_port("127.0.0.1", 3500);
            ASSERT_TRUE(next);
            EXPECT_EQ(*next, "3503");
        }
    });
}

TEST(PortRange, IPv6LocalAddressGoesInBrackets) {
    on_own_loopback([] {
        Listener a("::1", 3500);
        if (!a.ok()) {
            GTEST_SKIP() << "port 3500 on ::1 is held by another program";
        }
        SKIP_UNLESS_FREE("::1", 3501);
        auto port = pick_free_port("::1", 3500);
        ASSERT_TRUE(port) << port.error().message();
        EXPECT_EQ(*port, "3501");
        auto got = listen_address_for("http://[::1]:49494/description.xml");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "[::1]:3501");
    });
}

// What the renderer is told of our address: the zone names an interface of ours and goes.
TEST(WithoutZone, DropsTheZoneOfAnIPv6Address) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[fe80::1%cp0]:3500", "[fe80::1]:3500"},
        {"[fe80::1%2]:3500", "[fe80::1]:3500"},
        {"[fd77::2]:3500", "[fd77::2]:3500"},
        {"10.77.0.2:3500", "10.77.0.2:3500"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(without_zone(in), want) << in;
    }
}

TEST(PortRange, AllThousandPortsBusy) {
    on_own_loopback([] {
        // One descriptor per port, plus what the test runner has open.
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < 1100 && rl.rlim_max >= 1100) {
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur < 1100) {
            GTEST_SKIP() << "needs 1100 open files, the limit is " << rl.rlim_cur;
        }
        std::vector<Listener> held;
        for (unsigned p = 3500; p < 4500; ++p) {
            Listener l("127.0.0.1", p);
            // A port another program holds is just as busy; only a port free at the end would spoil
            // the case, and the probe below would then name it.
            if (l.ok()) {
                held.push_back(std::move(l));
            }
        }
        auto port = pick_free_port("127.0.0.1", 3500);
        ASSERT_FALSE(port) << "picked " << *port;
        EXPECT_EQ(port.error().message(),
                  "port pick error. Checked 1000 ports: listen tcp 127.0.0.1:4499: bind: address "
                  "already in use");

        auto got = listen_address_for("http://127.0.0.1:49494/description.xml");
        ASSERT_FALSE(got);
        EXPECT_EQ(
            got.error().message(),
            "URLtoListenIPandPort port error: port pick error. Checked 1000 ports: listen tcp "
            "127.0.0.1:4499: bind: address already in use");
        // The chain is kept: the port error wraps the pick error, which wraps the last failure.
        ASSERT_NE(got.error().cause(), nullptr);
        EXPECT_EQ(got.error().cause()->text(), "port pick error. Checked 1000 ports");
        ASSERT_NE(got.error().cause()->cause(), nullptr);
        EXPECT_EQ(got.error().cause()->cause()->message(),
                  "listen tcp 127.0.0.1:4499: bind: address already in use");

        // The walk starts where it is told: from 4400 it gives up after 4499 only when 4500.. are
        // busy too, so here it finds a free port above the held range.
        auto above = pick_free_port("127.0.0.1", 4400);
        ASSERT_TRUE(above) << above.error().message();
        EXPECT_GE(std::stoul(*above), 4500u);
    });
}

// A port whose last connection is in TIME_WAIT is free for the media server (it sets
// SO_REUSEADDR), so the probe must say so too.
TEST(PortRange, PortInTimeWaitCountsAsFree) {
    on_own_loopback([] {
        {
            Listener l("127.0.0.1", 3500);
            if (!l.ok()) {
                GTEST_SKIP() << "port 3500 is held by another program";
            }
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(3500);
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            const int s = ::accept(l.fd(), nullptr, nullptr);
            ASSERT_GE(s, 0);
            // The server side closes first, so the TIME_WAIT entry sits on port 3500.
            ::close(s);
            char b;
            ASSERT_EQ(::read(c, &b, 1), 0);
            ::close(c);
        }
        auto port = pick_free_port("127.0.0.1", 3500);
        ASSERT_TRUE(port) << port.error().message();
        EXPECT_EQ(*port, "3500");
    });
}

TEST(CheckAndPickPort, OtherListenFailuresStopAtTheFirstTry) {
    struct Case {
        std::string address;
        unsigned port;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", 3500,
         "port pick error: listen tcp 192.0.2.1:3500: bind: cannot assign requested address"},
        {"2001:db8::1", 3500,
         "port pick error: listen tcp [2001:db8::1]:3500: bind: cannot assign requested address"},
        {"127.0.0.1", 70000, "port pick error: listen tcp: address 70000: invalid port"},
    };
    for (const auto& c : cases) {
        auto got = pick_free_port(c.address, c.port);
        ASSERT_FALSE(got) << c.address << " picked " << *got;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

TEST(URLtoListenIPandPort, ReportsUnusableURLs) {
    struct Case {
        std::string url, want;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/x",
         "URLtoListenIPandPort UDP call error: dial udp: address 127.0.0.1: missing port in "
         "address"},
        {"rtsp://[::1]/x",
         "URLtoListenIPandPort UDP call error: dial udp: address [::1]: missing port in address"},
        {"http://127.0.0.1:p/",
         "URLtoListenIPandPort parse error: parse \"http://127.0.0.1:p/\": invalid port \":p\" "
         "after host"},
        {"http://%zz/",
         "URLtoListenIPandPort parse error: parse \"http://%zz/\": invalid URL "
         "escape \"%zz\""},
    };
    for (const auto& c : cases) {
        auto got = listen_address_for(c.url);
        ASSERT_FALSE(got) << c.url << " gave " << *got;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

TEST(HostPortIsAlive, TellsListeningFromClosedPorts) {
    Listener v4("127.0.0.1", 0), v6("::1", 0);
    ASSERT_TRUE(v4.ok());
    const int closed_port = velza::testing::refused_port();
    EXPECT_TRUE(host_port_is_alive("127.0.0.1:" + std::to_string(v4.port())));
    // A name goes through the resolver (bounded by the same 2 seconds), then every address.
    EXPECT_TRUE(host_port_is_alive("localhost:" + std::to_string(v4.port())));
    if (v6.ok()) {
        EXPECT_TRUE(host_port_is_alive("[::1]:" + std::to_string(v6.port())));
    }
    for (std::string bad : {"127.0.0.1:" + std::to_string(closed_port), std::string("127.0.0.1"),
                            std::string("nonsense"), std::string("[::1"),
                            std::string("127.0.0.1:99999"), std::string(":"), std::string("")}) {
        EXPECT_FALSE(host_port_is_alive(bad)) << bad;
    }
}

TEST(HostPortIsAlive, ClosesTheProbeConnectionAtOnce) {
    Listener l("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(host_port_is_alive("127.0.0.1:" + std::to_string(l.port())));
    const int s = ::accept(l.fd(), nullptr, nullptr);
    ASSERT_GE(s, 0);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the probe left its connection open";
    char b;
    EXPECT_EQ(::read(s, &b, 1), 0);
    ::close(s);
}

TEST(HostPortIsAlive, HostThatDropsPacketsIsDeadAfterTwoSeconds) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace with a host that drops packets";
    }
    // A veth pair with a permanent neighbour entry: the SYN goes out to a MAC address nobody
    // answers to, and nothing ever comes back, as with a renderer that was unplugged.
    const std::string setup =
        "ip link set lo up && ip link add va type veth peer name vb && "
        "ip addr add 10.231.0.1/24 dev va && ip link set va up && ip link set vb up && "
        "ip neigh add 10.231.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent";
    bool alive = true;
    std::chrono::steady_clock::duration took{};
    in_private_netns(setup, [&] {
        const auto start = std::chrono::steady_clock::now();
        alive = host_port_is_alive("10.231.0.2:49494");
        took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_FALSE(alive);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(URLtoListenIPandPort, RendererWithoutARouteIsAUDPCallError) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace without routes";
    }
    std::optional<Result<std::string>> got;
    in_private_netns("ip link set lo up",
                     [&] { got = listen_address_for("http://10.231.0.2:49494/description.xml"); });
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(),
              "URLtoListenIPandPort UDP call error: dial udp 10.231.0.2:49494: connect: network "
              "is unreachable");
}

}  // namespace
}  // namespace velza::utils
