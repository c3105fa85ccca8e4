// Nobody on the LAN can lock the renderer out of the media: thousands of idle connections and
// hundreds of clients that never finish their request header are held against the media server
// from many addresses while a renderer downloads the media whole, a paused renderer sits in the
// middle of a body without reading, and the callback route answers. One address gets its share
// of connections and no more. Afterwards connections and threads are back at their level.
//
// The many client addresses live in a private network namespace (the whole 10.88.0.0/16 is made
// local on its loopback), so this needs root; the outer test re-runs the binary in there.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "httphandlers/http_server.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/ssdp_responder.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;

sockaddr_in v4(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A TCP connection from `from` to `to`; blocking unless `nonblocking`. -1 on failure.
int connect_from(const std::string& from, const sockaddr_in& to, bool nonblocking) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in src = v4(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds `per_address` connections from each source address against the server, opening a new
// one whenever the server closes one (as a determined attacker would). Slow clients send a
// request line and then one byte of a header that never ends every half second.
class Holder {
  public:
    Holder(std::vector<std::string> sources, int per_address, sockaddr_in to, bool slow)
        : sources_(std::move(sources)), per_address_(per_address), to_(to), slow_(slow) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        thread_ = std::thread([this] { loop(); });
    }
    ~Holder() { stop(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (auto& c : conns_) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        conns_.clear();
        if (ep_ >= 0) {
            ::close(ep_);
            ep_ = -1;
        }
    }
    [[nodiscard]] int open() const { return open_; }
    // Connections the server ended (end of stream or reset).
    [[nodiscard]] int closed_by_server() const { return closed_; }

  private:
    struct Conn {
        int fd = -1;
        std::string source;
    };

    void start(std::size_t i) {
        auto& c = conns_[i];
        c.fd = connect_from(c.source, to_, true);
        if (c.fd < 0) {
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        if (slow_) {
            const std::string line = "GET /media.bin HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
    }

    void loop() {
        for (const auto& s : sources_) {
            for (int k = 0; k < per_address_; ++k) {
                conns_.push_back({-1, s});
            }
        }
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            start(i);
        }
        auto next_drip = std::chrono::steady_clock::now();
        std::vector<epoll_event> events(256);
        while (!stopping_) {
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
            for (int e = 0; e < n; ++e) {
                auto& c = conns_[events[e].data.u64];
                char buf[512];
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
                    continue;
                }
                ::close(c.fd);
                c.fd = -1;
                ++closed_;
                start(events[e].data.u64);
            }
            int open = 0;
            for (auto& c : conns_) {
                open += c.fd >= 0 ? 1 : 0;
            }
            open_ = open;
            if (slow_ && std::chrono::steady_clock::now() >= next_drip) {
                next_drip += 500ms;
                for (auto& c : conns_) {
                    if (c.fd >= 0) {
                        (void)::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
            }
        }
    }

    std::vector<std::string> sources_;
    int per_address_;
    sockaddr_in to_;
    bool slow_;
    int ep_ = -1;
    std::vector<Conn> conns_;  // touched by the holder's thread only, until stop
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0}, closed_{0};
    std::thread thread_;
};

std::vector<std::string> addresses(int third, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back("10.88." + std::to_string(third) + "." + std::to_string(i));
    }
    return out;
}

// Reads one answer to a GET of the whole media: the body when it was complete and right.
// `pause` stops reading after the first bytes for that long, as a paused renderer does.
std::string download(const std::string& from, const sockaddr_in& to, std::chrono::seconds pause,
                     std::string& why) {
    const int fd = connect_from(from, to, false);
    if (fd < 0) {
        why = "no connection";
        return "";
    }
    timeval record{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &record, sizeof record);
    // A small receive buffer, so that a pause really leaves the server with a body to send.
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!send_all(fd, "GET /media.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
        ::close(fd);
        why = "request not sent";
        return "";
    }
    std::string all;
    std::vector<char> buf(64 * 1024);
    bool paused = pause.count() == 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                why = std::string("read: ") + std::strerror(errno);
            }
            break;
        }
        all.append(buf.data(), static_cast<std::size_t>(n));
        if (!paused) {
            paused = true;
            std::this_thread::sleep_for(pause);
        }
    }
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    if (!all.starts_with("HTTP/1.1 200 ") || end == std::string::npos) {
        why += " answer: " + all.substr(0, all.find("\r\n"));
        return "";
    }
    return all.substr(end + 4);
}

TEST(LockoutInner, IdleAndSlowClientsLockNobodyOut) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Lockout.ManyAddresses makes";
    }
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.88.0.1/16 dev lo && "
                          "ip route replace local 10.88.0.0/16 dev lo"),
              0);
    testing::TempDir dir;
    std::string content(24 * 1024 * 1024, '\0');
    std::mt19937 rng(18);
    for (auto& ch : content) {
        ch = static_cast<char>(rng());
    }
    const std::string media = dir.write("clip.mp4", content);
    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), media, "video/mp4", false, ":0");
    ASSERT_TRUE(cast.start());
    const sockaddr_in server = v4("10.88.0.1", cast.port());
    std::this_thread::sleep_for(200ms);
    const int fds0 = fd_count();
    const int threads0 = thread_count();
    const auto per_address = static_cast<int>(httphandlers::ServerOptions{}.per_address);

    // One address gets its share and no more: the connections past it are closed at once.
    {
        std::vector<int> fds;
        for (int i = 0; i < per_address + 8; ++i) {
            fds.push_back(connect_from("10.88.9.9", server, false));
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);
        int alive = 0;
        for (int fd : fds) {
            ASSERT_GE(fd, 0);
            pollfd p{fd, POLLIN, 0};
            alive += ::poll(&p, 1, 0) == 0 ? 1 : 0;
            ::close(fd);
        }
        EXPECT_EQ(alive, per_address);
    }

    // 2,000 idle connections from 100 addresses and 500 slow clients from 25 more.
    Holder idle(addresses(1, 100), 20, server, false);
    Holder slow(addresses(2, 25), 20, server, true);
    ASSERT_TRUE(eventually([&] { return idle.open() >= 2000 && slow.open() >= 500; }, 60s))
        << idle.open() << " idle, " << slow.open() << " slow connections open";

    // A renderer downloads the media whole, another one pauses mid-body for longer than any
    // header may take, and the callback route answers. They come from this machine's own
    // address, which the routes answer (the cast's renderer would be let in the same way).
    std::string why_whole, why_paused;
    std::string paused_body;
    std::thread paused([&] { paused_body = download("10.88.0.1", server, 8s, why_paused); });
    const std::string whole = download("10.88.0.1", server, 0s, why_whole);
    EXPECT_EQ(whole.size(), content.size()) << why_whole;
    EXPECT_TRUE(whole == content);
    const int notified = notify(cast.port(), "/cb", "uuid:nobody", "<e:propertyset/>");
    EXPECT_GT(notified, 0) << "the callback route did not answer";
    paused.join();
    EXPECT_EQ(paused_body.size(), content.size()) << why_paused;
    EXPECT_TRUE(paused_body == content);

    // Meanwhile the server has been closing what never became a request.
    EXPECT_GT(idle.closed_by_server(), 0);
    EXPECT_GT(slow.closed_by_server(), 0);
    std::printf("held: %d idle and %d slow connections; the server closed %d and %d of them\n",
                idle.open(), slow.open(), idle.closed_by_server(), slow.closed_by_server());

    idle.stop();
    slow.stop();
    EXPECT_TRUE(eventually([&] { return fd_count() <= fds0 && thread_count() <= threads0; }, 30s))
        << "descriptors " << fd_count() << " (were " << fds0 << "), threads " << thread_count()
        << " (were " << threads0 << ")";
    cast.stop();
}

// Held request bodies cannot fill the memory: from 10 addresses, 32 connections each send the
// head of a 1 MiB body and all of it but one byte, then wait. A stranger is refused at its head,
// before any of the body is read, and the cast's own address posting to a path that takes no
// body keeps none of it. (The server used to read each body into memory before the peer was
// checked, and spared bodies the time-out: about 1 MiB held per connection for good.) The
// resident size stays bounded, and once they are gone it is back at its level.
TEST(LockoutInner, HeldBodiesFillNoMemory) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Lockout.HeldBodies makes";
    }
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.88.0.1/16 dev lo && "
                          "ip route replace local 10.88.0.0/16 dev lo"),
              0);
    testing::TempDir dir;
    const std::string media = dir.write("clip.mp4", std::string(1 << 20, 'm'));
    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), media, "video/mp4", false, ":0");
    ASSERT_TRUE(cast.start());
    const sockaddr_in server = v4("10.88.0.1", cast.port());
    constexpr std::size_t kBody = 1 << 20;
    const std::string filler(kBody - 1, 'b');
    const std::string head =
        "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    // Warm up what the first requests allocate once (the event threads' buffers, the dates).
    for (int i = 0; i < 4; ++i) {
        (void)http_request(cast.port(), "GET", "/media.bin");
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t rss0 = rss_bytes();

    std::vector<std::string> sources = addresses(4, 9);
    sources.push_back("10.88.0.1");  // this machine: the routes answer it
    std::mutex mu;
    std::vector<int> held;  // guarded by mu
    std::vector<std::thread> senders;
    for (const auto& from : sources) {
        senders.emplace_back([&, from] {
            for (int k = 0; k < 32; ++k) {
                const int fd = connect_from(from, server, false);
                if (fd < 0) {
                    continue;
                }
                timeval bound{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
                // A refusal ends the connection under the sender: what is left is not sent.
                if (send_all(fd, head)) {
                    (void)send_all(fd, filler);
                }
                std::lock_guard lk(mu);
                held.push_back(fd);
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t rss_held = rss_bytes();
    std::printf("resident: %zu MiB at rest, %zu MiB with %zu bodies held\n", rss0 >> 20,
                rss_held >> 20, held.size());
    if (!sanitized_build()) {
        EXPECT_LT(rss_held, rss0 + (48u << 20));
    }
    // The cast goes on meanwhile.
    EXPECT_EQ(http_request(cast.port(), "GET", "/media.bin").status, 200);
    for (int fd : held) {
        ::close(fd);
    }
    if (!sanitized_build()) {
        EXPECT_TRUE(eventually([&] { return rss_bytes() <= rss0 + (8u << 20); }, 20s))
            << "resident " << (rss_bytes() >> 20) << " MiB after the senders left, " << (rss0 >> 20)
            << " MiB before";
    }
    cast.stop();
}

TEST(Lockout, HeldBodies) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    EXPECT_EQ(velza::testing::run_self_in_netns("LockoutInner.HeldBodiesFillNoMemory"), 0);
}

// The renderer always gets in, also under a low descriptor limit: with `ulimit -n 1024` the
// server holds a few hundred connections, and 16 addresses that hold 32 connections each (opening
// a new one whenever the server closes one) took every slot, so the renderer's own requests
// failed for the whole attack. A reserve of the slots is kept for the renderer's addresses, and a
// stranger's connection is closed first when the total is reached. The server runs in a child
// process with the limit; the attackers and the renderer are this process.
TEST(LockoutInner, TheRendererGetsInUnderALowDescriptorLimit) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Lockout.LowDescriptorLimit makes";
    }
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.88.0.1/16 dev lo && "
                          "ip route replace local 10.88.0.0/16 dev lo"),
              0);
    testing::TempDir dir;
    std::string content(1 << 20, '\0');
    std::mt19937 rng(26);
    for (auto& ch : content) {
        ch = static_cast<char>(rng());
    }
    const std::string media = dir.write("clip.mp4", content);
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(port_pipe[0]);
        const rlimit low{1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
            ::_exit(3);
        }
        LiveCast cast("http://127.0.0.1:9", media, "video/mp4", false, ":0",
                      httphandlers::AllowedPeers{"10.88.0.2", "127.0.0.1"});
        if (!cast.start()) {
            ::_exit(4);
        }
        const std::string port = std::to_string(cast.port());
        (void)::write(port_pipe[1], port.data(), port.size());
        ::close(port_pipe[1]);
        for (;;) {
            ::pause();  // until the parent kills it
        }
    }
    ::close(port_pipe[1]);
    char buf[16] = {};
    const ssize_t got = ::read(port_pipe[0], buf, sizeof buf - 1);
    ::close(port_pipe[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    ASSERT_GT(got, 0) << "the server did not start";
    const sockaddr_in server = v4("10.88.0.1", std::atoi(buf));

    Holder attack(addresses(5, 16), 32, server, false);
    ASSERT_TRUE(eventually([&] { return attack.closed_by_server() > 200; }, 30s))
        << attack.open() << " held, " << attack.closed_by_server() << " closed by the server";
    std::this_thread::sleep_for(500ms);
    std::printf("strangers hold %d connections; the server closed %d\n", attack.open(),
                attack.closed_by_server());

    // The renderer fetches the media whole, four times side by side, and its notification is
    // answered (404: no such subscription, but it got in).
    std::vector<std::thread> fetches;
    std::vector<std::string> bodies(4), whys(4);
    for (int k = 0; k < 4; ++k) {
        fetches.emplace_back([&, k] { bodies[k] = download("10.88.0.2", server, 0s, whys[k]); });
    }
    for (auto& t : fetches) {
        t.join();
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(bodies[k] == content)
            << "fetch " << k << ": " << bodies[k].size() << " bytes; " << whys[k];
    }
    const int fd = connect_from("10.88.0.2", server, false);
    ASSERT_GE(fd, 0);
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_TRUE(send_all(fd,
                         "NOTIFY /cb HTTP/1.1\r\nHost: x\r\nSID: uuid:nobody\r\n"
                         "Content-Length: 17\r\nConnection: close\r\n\r\n<e:propertyset/>\n"));
    char status[12] = {};
    EXPECT_EQ(::recv(fd, status, sizeof status, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(status, 12), "HTTP/1.1 404");
    ::close(fd);
    attack.stop();
}

TEST(Lockout, LowDescriptorLimit) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    EXPECT_EQ(
        velza::testing::run_self_in_netns("LockoutInner.TheRendererGetsInUnderALowDescriptorLimit"),
        0);
}

TEST(Lockout, ManyAddresses) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    EXPECT_EQ(velza::testing::run_self_in_netns("LockoutInner.IdleAndSlowClientsLockNobodyOut"), 0);
}

// A connection that says nothing is closed after the header time-out; one that asked for the
// media and then stops reading (a paused renderer) is not, however long it waits.
TEST(Lockout, SilentConnectionsCloseAndReadersThatPauseStay) {
    testing::TempDir dir;
    std::string content(16 * 1024 * 1024, 'p');
    const std::string media = dir.write("clip.mp4", content);
    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), media, "video/mp4");
    ASSERT_TRUE(cast.start());
    const int silent = connect_loopback(cast.port(), 30s);
    ASSERT_GE(silent, 0);
    const int half = connect_loopback(cast.port(), 30s);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(send_all(half, "GET /media.bin HTTP/1.1\r\nHost: x\r\n"));
    const int reader = connect_loopback(cast.port(), 30s);
    ASSERT_GE(reader, 0);
    // A small window, so that the pause leaves the server in the middle of the body.
    const int small = 64 * 1024;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(reader, "GET /media.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[65536];
    const ssize_t first = ::recv(reader, buf, sizeof buf, 0);
    ASSERT_GT(first, 0);
    const std::string_view start(buf, static_cast<std::size_t>(first));
    ASSERT_NE(start.find("\r\n\r\n"), std::string_view::npos);
    // Body bytes taken so far.
    std::size_t got = static_cast<std::size_t>(first) - (start.find("\r\n\r\n") + 4);

    const auto timeout = httphandlers::ServerOptions{}.header_timeout;
    // Both are closed: recv sees the end (0) instead of running into its own 30 s bound.
    const auto t0 = std::chrono::steady_clock::now();
    for (int fd : {silent, half}) {
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout / 2);
        ::close(fd);
    }
    // The paused reader gets the rest of the media.
    ssize_t n = 0;
    while ((n = ::recv(reader, buf, sizeof buf, 0)) > 0) {
        got += static_cast<std::size_t>(n);
        if (got >= content.size()) {
            break;
        }
    }
    EXPECT_EQ(got, content.size())
        << "the read ended with " << n << " (" << (n < 0 ? std::strerror(errno) : "") << ")";
    ::close(reader);
    cast.stop();
}

}  // namespace
}  // namespace velza::reliability
