// The HTTP server facility itself: what it tells a handler about the connection a request came
// on, what it adds to every answer, and how it holds up where descriptors, bodies, streams and
// the socket's room run short.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"

#include "httphandlers/http_date.h"
#include "httphandlers/http_server.h"
#include "tests/support/http_fixture.h"
#include "tests/support/raw_http.h"

namespace velza::httphandlers {
namespace {

// Writes a numeric address and port into `ss`, which the caller has zeroed, and returns the size
// of the structure for that family. bind and connect need that size, not the size of the larger
// sockaddr_storage.
socklen_t fill(sockaddr_storage& ss, int family, const std::string& host, int port) {
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &in->sin_addr);
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    return sizeof *in6;
}

// Sends one GET from `source` to `host` and returns the raw answer.
std::string get_over(int family, const std::string& source, const std::string& host, int port) {
    // An empty result stands for a failed socket, bind or connect, so the caller's status check is
    // what reports it.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_storage from{};
    sockaddr_storage to{};
    // Port 0 leaves the source port to the kernel; only the source address matters here.
    const socklen_t from_len = fill(from, family, source, 0);
    const socklen_t to_len = fill(to, family, host, port);
    std::string out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0) {
        // The loop below reads until the connection ends, so the request asks the server to close
        // after its answer.
        const std::string req = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// Opening an IPv6 socket can succeed on a machine where ::1 is not configured, so the probe also
// binds to it, with port 0 to avoid a clash.
bool ipv6_loopback_usable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
    ::close(fd);
    return ok;
}

// The handler sees the numeric address of the peer, without the port, in both families.
TEST(HttpServerPeer, HandlerSeesThePeerAddress) {
    struct Case {
        std::string host;
        int family;
        std::string source;
    };
    // In the second case the client's address differs from the server's, so a handler given the
    // listening address would fail it. IPv6 stays last because GTEST_SKIP returns from the whole
    // test, and the IPv4 cases must have run by then.
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"127.0.0.1", AF_INET, "127.0.0.2"},
        {"::1", AF_INET6, "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " from " + c.source);
        if (c.family == AF_INET6 && !ipv6_loopback_usable()) {
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        // An IPv6 host needs brackets to keep its colons apart from the port's: "[::1]:0". The
        // kernel picks the port and server.port() reports it.
        const std::string listen = c.family == AF_INET6 ? "[" + c.host + "]:0" : c.host + ":0";
        HttpServer server{listen, [](const Request& r, Response& w) { w.body_bytes(r.peer); }};
        ASSERT_TRUE(server.listen());
        const std::string raw = get_over(c.family, c.source, c.host, server.port());
        server.close();
        const auto a = velza::testing::parse_answer(raw, false);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, c.source);
    }
}

// Every kind of answer carries one Date header with the time it was sent: each kind builds its
// header block on its own path, and one that missed the date would go out without it.
TEST(HttpServerDate, EveryAnswerCarriesOneDateOfItsSending) {
    velza::testing::TempDir dir;
    const std::string file = dir.write("media.bin", "0123456789");
    HttpServer server{
        "127.0.0.1:0", [&](const Request& r, Response& w) {
            if (r.path == "/bytes") {
                w.body_bytes("hello");
            } else if (r.path == "/file") {
                w.body_file(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), FileSpan{2, 5});
                w.status = 206;
            } else if (r.path == "/head") {
                w.body_head(10);
            } else if (r.path == "/none") {
                w.body_none();
            } else {
                w.error(404, "404 page not found");
            }
        }};
    ASSERT_TRUE(server.listen());
    struct Case {
        std::string method, target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/bytes", 200}, {"GET", "/file", 206},    {"HEAD", "/head", 200},
        {"HEAD", "/none", 200}, {"GET", "/missing", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
        const auto a = velza::testing::request(server.port(), c.method, c.target);
        const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
        EXPECT_EQ(a.status, c.status);
        int dates = 0;
        for (const auto& [name, value] : a.headers) {
            if (name == "Date") {
                ++dates;
                const auto when = parse_http_date(value);
                ASSERT_TRUE(when.has_value()) << value;
                EXPECT_GE(*when, std::chrono::floor<std::chrono::seconds>(before)) << value;
                EXPECT_LE(*when, after) << value;
            }
        }
        EXPECT_EQ(dates, 1);
    }
    server.close();
}

// ---- where things run short ----

using namespace std::chrono_literals;

// A blocking TCP client of 127.0.0.1:port whose reads give up after `wait`.
int connect_loopback(int port, std::chrono::milliseconds wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    const socklen_t len = fill(to, AF_INET, "127.0.0.1", port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes (true) or a read runs into its bound (false).
bool read_to_close(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads exactly n bytes (fewer when the peer closes or the read bound runs out).
std::string read_exactly(int fd, std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Runs `body` in a child process (the descriptor limits it sets stay there) and gives the child's
// pid (-1 on failure); `body` returns the child's exit status. The child talks to the parent
// through `to_parent`, the parent reads it from `from_child`.
int in_child(const std::function<int(int to_parent)>& body, int& from_child) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::_exit(body(p[1]));
    }
    ::close(p[1]);
    from_child = p[0];
    return pid;
}

int wait_child(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void limit_descriptors(rlim_t n) {
    const rlimit rl{n, n};
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// With every descriptor taken, a waiting connection cannot be accepted; the listener must not
// spin on it meanwhile (it did, at 4.8-8.0 CPU-s/s), and once descriptors are back the
// connection is taken and answered.
TEST(HttpServerLimits, OutOfDescriptorsTheListenerRestsAndComesBack) {
    int from_child = -1;
    const int pid = in_child(
        [](int to_parent) {
            limit_descriptors(64);
            HttpServer server{"127.0.0.1:0",
                              [](const Request&, Response& w) { w.body_bytes("back\n"); }};
            if (!server.listen()) {
                return 10;
            }
            // Every descriptor but the client's own is taken before it connects.
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                taken.push_back(fd);
            }
            ::close(taken.back());
            taken.pop_back();
            const int client = connect_loopback(server.port(), 5s);
            const double cpu0 = cpu_seconds();
            std::this_thread::sleep_for(1s);
            const double spent = cpu_seconds() - cpu0;
            for (int fd : taken) {
                ::close(fd);
            }
            std::string answer;
            const bool sent = send_text(client,
                                        "GET / HTTP/1.1\r\nHost: x\r\n"
                                        "Connection: close\r\n\r\n");
            const bool closed = read_to_close(client, answer);
            const std::string report = std::to_string(spent) + " " +
                                       (sent && closed && answer.ends_with("back\n") ? "1" : "0");
            (void)::write(to_parent, report.data(), report.size());
            server.close();
            return 0;
        },
        from_child);
    ASSERT_GT(pid, 0);
    char buf[64] = {};
    const ssize_t n = ::read(from_child, buf, sizeof buf - 1);
    ::close(from_child);
    ASSERT_EQ(wait_child(pid), 0);
    ASSERT_GT(n, 0);
    double spent = 0;
    int answered = 0;
    ASSERT_EQ(std::sscanf(buf, "%lf %d", &spent, &answered), 2) << buf;
    // Two event threads spinning burn two CPU seconds in that second; resting, next to none.
    EXPECT_LT(spent, 0.25) << "CPU seconds in one second without descriptors";
    EXPECT_EQ(answered, 1) << "the waiting connection was not served once descriptors were back";
}

// Under a low descriptor limit, every connection the server takes on is served: an answer from
// a file takes a descriptor more than its socket, and the server's own descriptors count too.
// (It used to count on 32 connections under 64 descriptors, and ran out at 15.) Connections past
// what it can hold are closed at once, never left waiting.
TEST(HttpServerLimits, EveryConnectionTakenOnIsServedUnderALowLimit) {
    velza::testing::TempDir dir;
    const std::string file = dir.write("big.bin", std::string(8 << 20, 'f'));
    int from_child = -1;
    const int pid = in_child(
        [&](int to_parent) {
            limit_descriptors(64);
            HttpServer server{"127.0.0.1:0", [&](const Request&, Response& w) {
                                  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                                  if (fd < 0) {
                                      w.error(500, std::string("open: ") + std::strerror(errno));
                                      return;
                                  }
                                  w.body_file(UniqueFd(fd), FileSpan{0, 8u << 20});
                              }};
            if (!server.listen()) {
                return 10;
            }
            const std::string port = std::to_string(server.port());
            (void)::write(to_parent, port.data(), port.size());
            ::close(to_parent);
            // Serves until the parent is done (it kills the child).
            server.wait();
            return 0;
        },
        from_child);
    ASSERT_GT(pid, 0);
    char buf[16] = {};
    ASSERT_GT(::read(from_child, buf, sizeof buf - 1), 0);
    ::close(from_child);
    const int port = std::atoi(buf);
    std::vector<int> conns;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_loopback(port, 5s);
        ASSERT_GE(fd, 0);
        // A small window: each answer stays in the middle of its file.
        const int small = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(send_text(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
        conns.push_back(fd);
        std::this_thread::sleep_for(5ms);
    }
    int served = 0, turned_away = 0;
    for (int fd : conns) {
        char head[12] = {};
        const ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
        const std::string got(head, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (got == "HTTP/1.1 200") {
            ++served;
        } else if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            ++turned_away;
        } else {
            ADD_FAILURE() << "connection " << fd << ": "
                          << (n < 0 ? std::string("no answer: ") + std::strerror(errno)
                                    : "answered " + got);
        }
        ::close(fd);
    }
    ::kill(pid, SIGKILL);
    wait_child(pid);
    EXPECT_GT(served, 8);
    EXPECT_EQ(served + turned_away, 40);
}

// A request body that stops coming is timed out like a header: the connection is closed.
TEST(HttpServerLimits, ABodyThatStopsArrivingIsCut) {
    ServerOptions o;
    o.header_timeout = 300ms;
    HttpServer server{"127.0.0.1:0", [](const Request& r, Response& w) { w.body_bytes(r.body); },
                      o};
    ASSERT_TRUE(server.listen());
    const int fd = connect_loopback(server.port(), 10s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd,
                          "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                          "0123456789"));
    std::string got;
    EXPECT_TRUE(read_to_close(fd, got)) << "still open after 10 s";
    EXPECT_EQ(got, "");
    ::close(fd);
    server.close();
}

// A stream that gives more than its announced length is cut at that length and the connection
// ends: the bytes past it would read as the start of the next answer.
TEST(HttpServerLimits, AStreamLongerThanAnnouncedIsCutAndCloses) {
    HttpServer server{"127.0.0.1:0", [](const Request& r, Response& w) {
                          if (r.path == "/long") {
                              w.body_stream(memory_stream("0123456789ABCDEFGHIJ"), 10);
                          } else {
                              w.body_bytes("next\n");
                          }
                      }};
    ASSERT_TRUE(server.listen());
    const int fd = connect_loopback(server.port(), 10s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd,
                          "GET /long HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(read_to_close(fd, got));
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), "0123456789");
    ::close(fd);
    server.close();
}

// "100 Continue" goes out whole even when the socket has no room for it at that moment: it waits
// for room like any answer. (One unchecked send lost it, and the client waited for good.)
TEST(HttpServerLimits, ContinueWaitsForRoomInTheSocket) {
    HttpServer server{"127.0.0.1:0", [](const Request& r, Response& w) { w.body_bytes(r.body); }};
    ASSERT_TRUE(server.listen());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int client = pair[0];
    const int ours = pair[1];
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The server's end is full before the request comes.
    const int small = 4096;
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(::fcntl(ours, F_SETFL, O_NONBLOCK), 0);
    std::size_t filler = 0;
    const std::string block(1024, 'z');
    for (ssize_t n; (n = ::send(ours, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) {
        filler += static_cast<std::size_t>(n);
    }
    server.adopt(UniqueFd(ours), "127.0.0.1");
    ASSERT_TRUE(send_text(client,
                          "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 5\r\n\r\n"));
    // The server has read the head (nothing of ours is left unread) and had its go at answering.
    for (int unread = 1; unread > 0;) {
        ASSERT_EQ(::ioctl(client, SIOCOUTQ, &unread), 0);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_exactly(client, filler), std::string(filler, 'z').substr(0, filler));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(read_exactly(client, interim.size()), interim);
    ASSERT_TRUE(send_text(client, "hello"));
    const std::string status = read_exactly(client, 12);
    EXPECT_EQ(status, "HTTP/1.1 200");
    ::close(client);
    server.close();
}

// The head of a request is judged before its body: a refused one gets its answer at once, with
// no "100 Continue" and none of its body read, and the connection ends; an admitted one keeps
// what the check allows of its body.
TEST(HttpServerHead, TheHeadIsJudgedBeforeAnyOfTheBody) {
    std::mutex mu;
    std::vector<std::string> heads;  // guarded by mu: the path and the body the check saw
    ServerOptions o;
    o.check_head = [&](const Request& head, Response& refusal) -> std::optional<std::size_t> {
        {
            std::lock_guard lk(mu);
            heads.push_back(head.path + " " + std::to_string(head.body.size()));
        }
        if (head.path == "/no") {
            refusal.error(403, "403 forbidden");
            return std::nullopt;
        }
        return 4;
    };
    HttpServer server{"127.0.0.1:0",
                      [](const Request& r, Response& w) {
                          w.body_bytes(r.body + (r.body_too_large ? " (cut)" : ""));
                      },
                      o};
    ASSERT_TRUE(server.listen());
    const std::string expect = "Host: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";

    const int refused = connect_loopback(server.port(), 5s);
    ASSERT_TRUE(send_text(refused, "POST /no HTTP/1.1\r\n" + expect));
    std::string got;
    EXPECT_TRUE(read_to_close(refused, got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n403 forbidden\n")) << got;
    ::close(refused);

    const int admitted = connect_loopback(server.port(), 5s);
    ASSERT_TRUE(send_text(admitted, "POST /yes HTTP/1.1\r\nConnection: close\r\n" + expect));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(read_exactly(admitted, interim.size()), interim);
    ASSERT_TRUE(send_text(admitted, "0123456789"));
    std::string answer;
    EXPECT_TRUE(read_to_close(admitted, answer));
    // Announced past the limit: read and dropped, nothing of it kept.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n (cut)")) << answer;
    ::close(admitted);
    server.close();
    std::lock_guard lk(mu);
    EXPECT_EQ(heads, (std::vector<std::string>{"/no 0", "/yes 0"}));
}

}  // namespace
}  // namespace velza::httphandlers
