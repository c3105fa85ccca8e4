// The HTTP client against a recording loopback server: what goes on the wire (method, header case
// and order), redirects and their hook, time-outs, the body bound, streamed bodies and closing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/http_client.h"
#include "base/retry_client.h"
#include "tests/support/http_fixture.h"
#include "tests/support/taken_port.h"

namespace velza {
namespace {

using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::HttpFixture;
using testing::RecordedRequest;

FixtureReply ok(std::string body = "hello") {
    FixtureReply r;
    r.body = std::move(body);
    return r;
}

TEST(HttpClient, MethodsAndHeadersOnTheWire) {
    HttpFixture fx([](const RecordedRequest&) { return ok(); });
    struct Case {
        std::string method;
        std::string body;
        std::string request_line_start;
        bool expect_length;
    };
    const Case cases[] = {
        {"GET", "", "GET /path?x=1 HTTP/1.1", false},
        {"POST", "<xml/>", "POST /path?x=1 HTTP/1.1", true},
        {"SUBSCRIBE", "", "SUBSCRIBE /path?x=1 HTTP/1.1", false},
        {"UNSUBSCRIBE", "", "UNSUBSCRIBE /path?x=1 HTTP/1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        fx.clear();
        HttpRequest req;
        req.method = c.method;
        req.url = fx.base_url() + "/path?x=1";
        req.headers = {{"USER-AGENT", "velza"},
                       {"SOAPAction", "\"urn:x#Play\""},
                       {"content-type", "text/xml; charset=\"utf-8\""},
                       {"Connection", "close"},
                       {"CALLBACK", "<http://127.0.0.1:1/cb>"}};
        req.body = c.body;
        auto r = http_do(req);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->status_text, "200 OK");
        EXPECT_EQ(r->body, "hello");
        auto reqs = fx.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const auto& raw = reqs[0].raw;
        EXPECT_EQ(raw.substr(0, c.request_line_start.size()), c.request_line_start);
        std::vector<std::string> expected = {"Host",       "CALLBACK",   "Connection",
                                             "SOAPAction", "USER-AGENT", "content-type"};
        if (c.expect_length) {
            expected.push_back("Content-Length");
        }
        EXPECT_EQ(reqs[0].header_names(), expected) << raw;
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(raw.find("Expect:"), std::string::npos);
        EXPECT_EQ(raw.find("Accept:"), std::string::npos);
    }
}

TEST(HttpClient, PostWithoutContentTypeSendsNone) {
    HttpFixture fx([](const RecordedRequest&) { return ok(); });
    HttpRequest req{"POST", fx.base_url() + "/", {}, std::string(5000, 'a')};
    auto r = http_do(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = fx.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "");
    EXPECT_EQ(reqs[0].header("Expect"), "");
    EXPECT_EQ(reqs[0].body.size(), 5000u);
}

TEST(HttpClient, StatusTextAndHeadersAsReceived) {
    HttpFixture fx([](const RecordedRequest&) {
        FixtureReply r;
        r.status = 412;
        r.reason = "Precondition Failed";
        r.headers = {{"SID", "uuid:1"}, {"timeout", "Second-1800"}};
        return r;
    });
    auto r = http_do({"SUBSCRIBE", fx.base_url() + "/ev", {}, ""});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 412);
    EXPECT_EQ(r->status_text, "412 Precondition Failed");
    EXPECT_EQ(header_value(r->headers, "sid"), "uuid:1");
    EXPECT_EQ(header_value(r->headers, "TIMEOUT"), "Second-1800");
    EXPECT_EQ(r->headers.at(0).first, "SID");
    EXPECT_FALSE(header_value(r->headers, "missing").has_value());
}

TEST(HttpClient, Redirects) {
    // /r/N redirects to /r/N-1; /r/0 answers.
    HttpFixture fx([](const RecordedRequest& req) {
        if (req.target.starts_with("/r/")) {
            const int n = std::stoi(req.target.substr(3));
            if (n > 0) {
                FixtureReply r;
                r.status = 302;
                r.headers = {{"Location", "/r/" + std::to_string(n - 1)}};
                return r;
            }
            return ok("landed " + req.method);
        }
        return ok();
    });
    struct Case {
        int hops;
        std::string method;
        bool ok;
        std::string text;  // body, or the error message
    };
    const Case cases[] = {
        {1, "GET", true, "landed GET"},
        {10, "GET", true, "landed GET"},
        {11, "GET", false, "Get \"/r/0\": stopped after 10 redirects"},
        {2, "SUBSCRIBE", true, "landed GET"},
        {12, "POST", false, "Post \"/r/1\": stopped after 10 redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hops);
        auto r = http_do({c.method, fx.base_url() + "/r/" + std::to_string(c.hops), {}, ""});
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->body, c.text);
            EXPECT_EQ(r->final_url, fx.base_url() + "/r/0");
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.text);
        }
    }
}

TEST(HttpClient, RedirectHookStopsAtFirst) {
    HttpFixture fx([](const RecordedRequest& req) {
        if (req.target == "/latest") {
            FixtureReply r;
            r.status = 302;
            r.headers = {{"Location", "/releases/tag/v2.0.1"}};
            r.body = "moved";
            return r;
        }
        return ok("tag page");
    });
    std::vector<std::string> seen;
    HttpOptions opts;
    opts.stop_at_redirect = [&](const std::string& loc) {
        seen.push_back(loc);
        return true;
    };
    auto r = http_do({"GET", fx.base_url() + "/latest", {}, ""}, opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(header_value(r->headers, "Location"), "/releases/tag/v2.0.1");
    EXPECT_EQ(r->body, "moved");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], fx.base_url() + "/releases/tag/v2.0.1");
    EXPECT_EQ(fx.requests().size(), 1u);

    HttpOptions follow;
    follow.stop_at_redirect = [](const std::string&) { return false; };
    auto f = http_do({"GET", fx.base_url() + "/latest", {}, ""}, follow);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->body, "tag page");
}

// A renderer is one host: with same_host_only a redirect may change the port or the path, never
// the host, and 307/308 re-send a POST only on that host.
TEST(HttpClient, RedirectsStayOnTheHostWhenAsked) {
    HttpFixture other([](const RecordedRequest& req) { return ok("other " + req.method); },
                      "127.0.0.2");
    HttpFixture second_port([](const RecordedRequest& req) { return ok("port " + req.body); });
    // /CODE/WHERE answers CODE with a Location on another host, another port or its own path.
    HttpFixture fx([&](const RecordedRequest& req) {
        if (req.target == "/x") {
            return ok("same " + req.body);
        }
        FixtureReply r;
        r.status = std::stoi(req.target.substr(1, 3));
        const std::string to = req.target.substr(5);
        r.headers = {{"Location", to == "other"  ? other.base_url() + "/x"
                                  : to == "port" ? second_port.base_url() + "/x"
                                                 : "/x"}};
        return r;
    });
    struct Case {
        std::string target;
        bool same_host_only;
        std::string text;  // body, or the error message
    };
    const std::string far = "\"" + other.base_url() + "/x\"";
    const Case cases[] = {
        {"/307/other", true,
         "Post \"" + fx.base_url() + "/307/other\": redirect to another host refused: " + far},
        {"/308/other", true,
         "Post \"" + fx.base_url() + "/308/other\": redirect to another host refused: " + far},
        {"/302/other", true,
         "Post \"" + fx.base_url() + "/302/other\": redirect to another host refused: " + far},
        {"/307/port", true, "port body"},
        {"/307/path", true, "same body"},
        {"/308/other", false, "other POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + (c.same_host_only ? " same host only" : ""));
        other.clear();
        HttpOptions opts;
        opts.same_host_only = c.same_host_only;
        auto r = http_do({"POST", fx.base_url() + c.target, {}, "body"}, opts);
        if (r) {
            EXPECT_EQ(r->body, c.text);
        } else {
            EXPECT_EQ(r.error().message(), c.text);
            EXPECT_TRUE(other.requests().empty()) << "the other host was reached";
        }
    }
    // The refusal is final: the retrying client does not try again, nor reach the other host.
    other.clear();
    fx.clear();
    auto retried = http_do_retry({"POST", fx.base_url() + "/307/other", {}, "body"});
    ASSERT_FALSE(retried);
    EXPECT_NE(retried.error().message().find("giving up after 1 attempt(s): "), std::string::npos)
        << retried.error().message();
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(fx.requests().size(), 1u);
}

TEST(HttpClient, TransportErrors) {
    const int port = velza::testing::refused_port();
    ASSERT_GT(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";

    struct Case {
        HttpRequest req;
        std::string message;
    };
    const Case cases[] = {
        {{"GET", url, {}, ""},
         "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
             ": connect: connection refused"},
        {{"POST", url, {}, "x"},
         "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
             ": connect: connection refused"},
        {{"GET", "ftp://127.0.0.1/x", {}, ""},
         "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
        {{"GET", "http:///x", {}, ""}, "Get \"http:///x\": http: no Host in request URL"},
        {{"GET", "::bad", {}, ""}, "parse \"::bad\": missing protocol scheme"},
        {{"GET", "HTTP://u:secret@127.0.0.1:" + std::to_string(port) + "/a b", {}, ""},
         "Get \"http://u:***@127.0.0.1:" + std::to_string(port) + "/a%20b\": dial tcp 127.0.0.1:" +
             std::to_string(port) + ": connect: connection refused"},
        {{"GET", url, {{"X-A", "v\r\nInjected: 1"}}, ""},
         "Get \"" + url + "\": net/http: invalid header field value for \"X-A\""},
        {{"GET", url, {{"Bad Name", "v"}}, ""},
         "Get \"" + url + "\": net/http: invalid header field name \"Bad Name\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.url);
        auto r = http_do(c.req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }

    HttpFixture hang([](const RecordedRequest&) {
        FixtureReply r;
        r.hang_up = true;
        return r;
    });
    auto h = http_do({"GET", hang.base_url() + "/", {}, ""});
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "Get \"" + hang.base_url() + "/\": EOF");
}

TEST(HttpClient, OverallTimeoutWhileAwaitingHeaders) {
    HttpFixture fx([](const RecordedRequest&) {
        FixtureReply r = ok();
        r.delay = 3s;
        return r;
    });
    HttpOptions opts;
    opts.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = http_do({"GET", fx.base_url() + "/slow", {}, ""}, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + fx.base_url() +
                  "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                  "headers)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// A raw server for bodies that a fixture reply cannot express: it sends headers, then `chunk`
// bytes every `gap` until the client goes away or `total` bytes were sent.
class DripServer {
  public:
    DripServer(std::size_t chunk, std::chrono::milliseconds gap, std::size_t total,
               std::string extra_headers = "")
        : chunk_(chunk), gap_(gap), total_(total), extra_(std::move(extra_headers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        th_ = std::thread([this] { run(); });
    }
    ~DripServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        th_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drip"; }
    std::size_t sent() const { return sent_.load(); }
    bool peer_gone() const { return gone_.load(); }

  private:
    void run() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        char buf[4096];
        [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
        std::string head = "HTTP/1.1 200 OK\r\n" + extra_ + "Connection: close\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        std::string data(chunk_, 'd');
        while (!stop_ && sent_ < total_) {
            const auto w = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (w <= 0) {
                gone_ = true;
                break;
            }
            sent_ += static_cast<std::size_t>(w);
            const auto until = std::chrono::steady_clock::now() + gap_;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
        }
        ::close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::size_t chunk_;
    std::chrono::milliseconds gap_;
    std::size_t total_;
    std::string extra_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread th_;
};

TEST(HttpClient, BodyBoundDropsTheRest) {
    DripServer srv(65536, 0ms, std::size_t{64} << 20);
    HttpOptions opts;
    opts.max_body = 100000;
    auto r = http_do({"GET", srv.url(), {}, ""}, opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body.size(), 100000u);
    EXPECT_LT(srv.sent(), std::size_t{64} << 20);

    HttpFixture fx([](const RecordedRequest&) { return ok(std::string(3000, 'b')); });
    HttpOptions exact;
    exact.max_body = 3000;
    auto e = http_do({"GET", fx.base_url() + "/", {}, ""}, exact);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->body.size(), 3000u);
}

TEST(HttpClient, IdleTimeoutDuringBody) {
    DripServer srv(10, 2000ms, 1000);
    HttpOptions opts;
    opts.idle_timeout = 300ms;
    auto r = http_do({"GET", srv.url(), {}, ""}, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
}

TEST(HttpClient, OverallTimeoutWhileReadingBody) {
    DripServer srv(10, 100ms, 100000);
    HttpOptions opts;
    opts.timeout = 400ms;
    auto r = http_do({"GET", srv.url(), {}, ""}, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + srv.url() +
                  "\": context deadline exceeded (Client.Timeout or context cancellation while "
                  "reading body)");
}

TEST(HttpClient, ConnectTimeout) {
    // A listener whose accept queue is full and never drained: further handshakes go
    // unanswered, so the connection cannot be established within the limit.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(::listen(l, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
    const std::string hostport = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    HttpOptions opts;
    opts.connect_timeout = 300ms;
    auto r = http_do({"GET", "http://" + hostport + "/", {}, ""}, opts);
    for (int c : fillers) {
        ::close(c);
    }
    ::close(l);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"http://" + hostport + "/\": dial tcp " + hostport + ": i/o timeout");
}

TEST(HttpClient, StreamReadsAsItArrivesWithBoundedBuffer) {
    // An endless body: the reader takes a little, the transfer stays paused, memory bounded.
    DripServer srv(16384, 0ms, std::size_t{1} << 30, "Content-Type: video/mp4\r\n");
    auto s = http_open({"GET", srv.url(), {}, ""});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->status(), 200);
    EXPECT_EQ((*s)->status_text(), "200 OK");
    EXPECT_EQ(header_value((*s)->headers(), "content-type"), "video/mp4");
    char buf[1000];
    std::size_t got = 0;
    while (got < 200000) {
        auto n = (*s)->read(buf, sizeof buf);
        ASSERT_TRUE(n.has_value());
        ASSERT_GT(*n, 0u);
        got += *n;
    }
    std::this_thread::sleep_for(300ms);
    // Socket buffers hold some megabytes at most; the rest was never pulled.
    EXPECT_LT(srv.sent(), std::size_t{64} << 20);
    (*s)->close();
    EXPECT_EQ(*(*s)->read(buf, sizeof buf), 0u);
}

TEST(HttpClient, StreamSmallReadsGetEveryByte) {
    // Small reads keep data unread while more arrives: every byte still comes, once, in order.
    const std::size_t total = std::size_t{5} << 20;
    DripServer srv(65536, 0ms, total, "Content-Length: " + std::to_string(total) + "\r\n");
    auto s = http_open({"GET", srv.url(), {}, ""});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    char buf[777];
    std::size_t got = 0;
    for (;;) {
        auto n = (*s)->read(buf, sizeof buf);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        if (*n == 0) {
            break;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            ASSERT_EQ(buf[i], 'd');
        }
        got += *n;
    }
    EXPECT_EQ(got, total);
}

TEST(HttpClient, StreamCloseFromAnotherThreadEndsBlockedRead) {
    DripServer srv(1, 10000ms, 100);
    auto s = http_open({"GET", srv.url(), {}, ""});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto* stream = s->get();
    auto reader = std::async(std::launch::async, [stream] {
        char buf[64];
        std::size_t total = 0;
        for (;;) {
            auto n = stream->read(buf, sizeof buf);
            if (!n || *n == 0) {
                return total;
            }
            total += *n;
        }
    });
    std::this_thread::sleep_for(200ms);
    stream->close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_LE(reader.get(), 1u);
}

TEST(HttpClient, StreamCloseHangsUpOnTheServer) {
    // Nobody reads: the transfer is paused. close() must still drop the connection.
    DripServer srv(16384, 1ms, std::size_t{1} << 30);
    auto s = http_open({"GET", srv.url(), {}, ""});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    char buf[100];
    ASSERT_TRUE((*s)->read(buf, sizeof buf).has_value());
    std::thread([&] { (*s)->close(); }).join();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!srv.peer_gone() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(srv.peer_gone());
    EXPECT_EQ(*(*s)->read(buf, sizeof buf), 0u);
}

TEST(HttpClient, StreamWholeBodyAndErrors) {
    HttpFixture fx([](const RecordedRequest&) { return ok(std::string(300000, 'z')); });
    auto s = http_open({"GET", fx.base_url() + "/", {}, ""});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto all = read_all(**s);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->size(), 300000u);

    auto bad = http_open({"GET", "http://127.0.0.1:1/", {}, ""});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(HttpClient, OpNames) {
    const std::pair<const char*, const char*> cases[] = {{"GET", "Get"},
                                                         {"POST", "Post"},
                                                         {"SUBSCRIBE", "Subscribe"},
                                                         {"UNSUBSCRIBE", "Unsubscribe"},
                                                         {"", "Get"}};
    for (const auto& [m, op] : cases) {
        EXPECT_EQ(http_op_name(m), op);
    }
}

}  // namespace
}  // namespace velza
