// The HTTP server facility itself: what it tells a handler about the connection a request came
// on, and what it adds to every answer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "httphandlers/http_date.h"
#include "httphandlers/http_server.h"
#include "tests/support/http_fixture.h"
#include "tests/support/raw_http.h"

namespace velza::httphandlers {
namespace {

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
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_storage from{};
    sockaddr_storage to{};
    const socklen_t from_len = fill(from, family, source, 0);
    const socklen_t to_len = fill(to, family, host, port);
    std::string out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0) {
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

}  // namespace
}  // namespace velza::httphandlers
