// What the LAN sends cannot make Velza spin or wait without end: a media file cut short while it
// is being sent ends its answer (and the connection) whether the client stays or has gone, with
// no thread left busy; a discovery flooded with locations, some of them hosts that accept and
// never answer, reads at most 100 descriptions, side by side, within one description time-out.
// The discovery half runs in a private network namespace where the descriptions come from a
// third address; it needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/devices.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/ssdp_responder.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(Bounded, FileCutShortWhileItIsSentEndsTheAnswer) {
    struct Case {
        std::string name;
        std::string range;  // "" for the whole file
        bool client_stays;  // reads on to the end; otherwise it hangs up after the first bytes
    };
    const Case cases[] = {
        {"whole file, the client reads on", "", true},
        {"whole file, the client has gone", "", false},
        {"one range, the client reads on", "bytes=1000-", true},
        {"two ranges, the client reads on", "bytes=0-999,3000000-50000000", true},
        {"two ranges, the client has gone", "bytes=0-999,3000000-50000000", false},
    };
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    constexpr off_t kCut = 2 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string media = dir.write("clip.mp4", std::string(kSize, 'c'));
        FakeRenderer renderer;
        LiveCast cast(renderer.base_url(), media, "video/mp4");
        ASSERT_TRUE(cast.start());
        std::this_thread::sleep_for(100ms);
        const int fds0 = fd_count();
        const int threads0 = thread_count();

        const int fd = connect_loopback(cast.port(), 30s);
        ASSERT_GE(fd, 0);
        const int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string req = "GET /media.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (!c.range.empty()) {
            req += "Range: " + c.range + "\r\n";
        }
        ASSERT_TRUE(send_all(fd, req + "\r\n"));
        char buf[65536];
        std::size_t got = 0;
        while (got < 256 * 1024) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        // The file shrinks below what the server has sent so far.
        ASSERT_EQ(::truncate(media.c_str(), kCut), 0);
        if (c.client_stays) {
            ssize_t n = 0;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                got += static_cast<std::size_t>(n);
            }
            // The end came from the server (end of stream or reset), not from the 30 s bound.
            EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
            EXPECT_LT(got, kSize);
        }
        ::close(fd);
        // The connection and its file are closed, and nothing is left turning.
        EXPECT_TRUE(eventually([&] { return fd_count() <= fds0; }, 20s))
            << fd_count() << " descriptors, " << fds0 << " before";
        const double cpu0 = cpu_seconds();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(cpu_seconds() - cpu0, 0.5) << "a thread spins after the cut";
        EXPECT_LE(thread_count(), threads0);
        cast.stop();
    }
}

TEST(BoundedInner, DiscoveryFloodedWithLocations) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP()
            << "runs only inside the namespace that Bounded.DiscoveryInPrivateNetwork makes";
    }
    ASSERT_TRUE(velza::testing::enable_loopback_multicast());
    // Other hosts: twelve hung devices on hosts of their own, and descriptions on 150 more; each
    // answer comes from the host its location names, as an answer that is followed must.
    ASSERT_EQ(std::system("ip addr add 10.77.1.1/24 dev lo"), 0);
    ASSERT_EQ(std::system("ip addr add 10.77.2.1/24 dev lo"), 0);
    std::atomic<int> described{0};
    testing::HttpFixture http(
        [&](const testing::RecordedRequest& r) {
            ++described;
            testing::FixtureReply reply;
            reply.headers = {{"Content-Type", "text/xml"}};
            reply.body =
                "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                "<friendlyName>TV " +
                r.target + "</friendlyName></device></root>";
            return reply;
        },
        "0.0.0.0");
    // Twelve devices that take the connection and never answer: the listening socket's backlog
    // completes their handshakes, nobody ever reads.
    std::vector<int> hung;
    std::vector<velza::testing::SsdpScriptedAnswer> answers;
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
    for (int i = 0; i < 12; ++i) {
        const std::string host = "10.77.2." + std::to_string(i + 1);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        hung.push_back(fd);
        answers.push_back({avt,
                           "http://" + host + ":" + std::to_string(ntohs(a.sin_port)) + "/hung.xml",
                           "", host});
    }
    for (int i = 0; i < 988; ++i) {
        const std::string host = "10.77.1." + std::to_string(i % 150 + 1);
        answers.push_back({avt,
                           "http://" + host + ":" + std::to_string(http.port()) + "/d" +
                               std::to_string(i) + ".xml",
                           "", host});
    }
    velza::testing::SsdpResponder responder(answers);

    const auto t0 = Clock::now();
    auto found = devices::discover_renderers(1);
    const auto took = Clock::now() - t0;
    for (int fd : hung) {
        ::close(fd);
    }
    ASSERT_TRUE(found) << found.error().message();
    // One search window and one description bound, not one bound per hung device.
    EXPECT_LT(took, 1s + 5s + 2s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_LE(described.load(), static_cast<int>(devices::kMaxLocations) - 12);
    EXPECT_EQ(found->size(), static_cast<std::size_t>(described.load()));
    EXPECT_GT(found->size(), 0u);
    std::printf("1000 locations answered: %d descriptions read, %zu renderers, %.2f s\n",
                described.load(), found->size(), std::chrono::duration<double>(took).count());
}

TEST(Bounded, DiscoveryInPrivateNetwork) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    EXPECT_EQ(velza::testing::run_self_in_netns("BoundedInner.DiscoveryFloodedWithLocations"), 0);
}

}  // namespace
}  // namespace velza::reliability
