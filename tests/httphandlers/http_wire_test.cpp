// The HTTP server facility as a client sees it on the wire: which connections stay open and
// which end after an answer, how a request line, its headers and its body reach a handler, what
// a malformed request gets, and the exact framing of every kind of answer. Renderers are picky
// about these bytes and the server underneath may be rebuilt, so they are written down here
// byte for byte, over plain TCP.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stream.h"
#include "httphandlers/http_server.h"
#include "tests/support/http_fixture.h"
#include "tests/support/raw_http.h"

namespace velza::httphandlers {
namespace {

using namespace std::chrono_literals;
using velza::testing::parse_answer;
using velza::testing::RawAnswer;

constexpr std::size_t kBodyLimit = 4096;
// How long any one read waits for the server; only a broken server runs into it.
constexpr auto kWait = 5s;

// Bytes that differ at every offset within a few MiB, so that a body sent from the wrong place
// of its file, or a piece sent twice, does not compare equal by accident.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i ^ (i >> 8) ^ (i >> 16)) * 31 + seed);
    }
    return s;
}

// Where two large bodies first differ, for a failure message that does not print them.
std::string first_difference(const std::string& got, const std::string& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return "first difference at byte " + std::to_string(i);
        }
    }
    if (got.size() != want.size()) {
        return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
    }
    return "";
}

// ---- the echo route: the request as the handler saw it, field by field ----

// Each field goes out as "name length:value\n", so that values with spaces, tabs or line ends
// come back exactly.
void put_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(" ").append(std::to_string(value.size())).append(":");
    out.append(value).append("\n");
}

std::string echo_of(const Request& r) {
    std::string out;
    put_field(out, "method", r.method);
    put_field(out, "path", r.path);
    put_field(out, "version", r.version);
    for (const auto& [k, v] : r.args) {
        put_field(out, "arg", k);
        put_field(out, "value", v);
    }
    for (const auto& [k, v] : r.headers) {
        put_field(out, "header", k);
        put_field(out, "value", v);
    }
    put_field(out, "body", r.body);
    put_field(out, "too_large", r.body_too_large ? "yes" : "no");
    return out;
}

struct Echoed {
    std::string method, path, version, body, too_large;
    HeaderPairs args, headers;
};

Echoed parse_echo(const std::string& s) {
    Echoed e;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < s.size()) {
        const auto space = s.find(' ', at);
        const auto colon = s.find(':', space);
        if (space == std::string::npos || colon == std::string::npos) {
            break;
        }
        const std::size_t len = std::strtoull(s.c_str() + space + 1, nullptr, 10);
        fields.emplace_back(s.substr(at, space - at), s.substr(colon + 1, len));
        at = colon + 1 + len + 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        const std::string next = i + 1 < fields.size() ? fields[i + 1].second : "";
        if (name == "method") {
            e.method = value;
        } else if (name == "path") {
            e.path = value;
        } else if (name == "version") {
            e.version = value;
        } else if (name == "arg") {
            e.args.emplace_back(value, next);
            ++i;
        } else if (name == "header") {
            e.headers.emplace_back(value, next);
            ++i;
        } else if (name == "body") {
            e.body = value;
        } else if (name == "too_large") {
            e.too_large = value;
        }
    }
    return e;
}

std::string arg(const Request& r, std::string_view name) {
    for (const auto& [k, v] : r.args) {
        if (k == name) {
            return v;
        }
    }
    return "";
}

// ---- the server under test ----

struct WireServer {
    velza::testing::TempDir dir;
    const std::string media = pattern((3u << 20) + 17, 1);
    const std::string media_path = dir.write("media.bin", media);
    const std::string streamed = pattern(200000, 2);
    Mux mux;
    HttpServer server{"127.0.0.1:0",
                      [this](const Request& r, Response& w) { mux.serve_http(r, w); },
                      [] {
                          ServerOptions o;
                          o.body_limit = kBodyLimit;
                          return o;
                      }()};

    WireServer() {
        mux.handle("/bytes", [](const Request&, Response& w) {
            w.set("Content-Type", "text/plain");
            w.body_bytes("hello, wire\n");
        });
        // Any status, with a body of bytes (`body`) or none at all (`kind=none`).
        mux.handle("/status", [](const Request& r, Response& w) {
            w.status = std::atoi(arg(r, "code").c_str());
            if (w.status == 0) {
                w.status = 200;
            }
            if (arg(r, "kind") == "none") {
                w.body_none();
            } else {
                w.body_bytes(arg(r, "body"));
            }
        });
        mux.handle("/media", [this](const Request&, Response& w) {
            w.set("Content-Type", "application/octet-stream");
            w.body_file(UniqueFd(::open(media_path.c_str(), O_RDONLY | O_CLOEXEC)),
                        FileSpan{0, media.size()});
        });
        mux.handle("/media-span", [this](const Request&, Response& w) {
            w.status = 206;
            w.set("Content-Range", "bytes 1000-1999/" + std::to_string(media.size()));
            w.body_file(UniqueFd(::open(media_path.c_str(), O_RDONLY | O_CLOEXEC)),
                        FileSpan{1000, 1000});
        });
        mux.handle("/head", [](const Request&, Response& w) { w.body_head(1234); });
        mux.handle("/none", [](const Request&, Response& w) { w.body_none(); });
        mux.handle("/stream",
                   [this](const Request&, Response& w) { w.body_stream(memory_stream(streamed)); });
        mux.handle("/stream-length", [this](const Request&, Response& w) {
            w.body_stream(memory_stream(streamed), streamed.size());
        });
        // A relayed source that ends before the length it announced.
        mux.handle("/stream-short", [this](const Request&, Response& w) {
            w.body_stream(memory_stream(streamed), streamed.size() + 100);
        });
        for (const char* path : {"/echo", "/", "/x", "/a b", "/what?.mp4", "/a+b", "/a/b"}) {
            mux.handle(path, [](const Request& r, Response& w) { w.body_bytes(echo_of(r)); });
        }
    }
    [[nodiscard]] bool start() { return server.listen().has_value(); }
};

// "GET <target> <version>" with a Host header and the given header lines (each ending in CRLF).
std::string get(const std::string& target, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

std::string with_method(const std::string& method, std::string request) {
    return method + request.substr(request.find(' '));
}

// ---- one client connection, answers read one at a time by their framing ----

struct WireAnswer {
    RawAnswer parsed;
    std::string raw;          // every byte of the answer
    std::string status_line;  // without its CRLF
    // The connection ended while this answer was read (its framing is the close).
    bool ended = false;
};

// How many bytes of `buf` the first answer takes once it is all there; nullopt while more has to
// come, or when its body runs to the close (then `to_close` is set).
std::optional<std::size_t> answer_size(const std::string& buf, bool head_request, bool& to_close) {
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t body_at = end + 4;
    const RawAnswer head = parse_answer(buf.substr(0, body_at), true);
    if (head_request || head.status == 204 || head.status == 304 ||
        (head.status >= 100 && head.status < 200)) {
        return body_at;
    }
    if (auto te = head.header("Transfer-Encoding"); te && *te == "chunked") {
        std::size_t at = body_at;
        for (;;) {
            const auto eol = buf.find("\r\n", at);
            if (eol == std::string::npos) {
                return std::nullopt;
            }
            const std::size_t n = std::strtoull(buf.c_str() + at, nullptr, 16);
            if (n == 0) {
                // Trailers, then the empty line.
                const auto last = buf.find("\r\n\r\n", eol);
                const auto bare = buf.compare(eol, 4, "\r\n\r\n") == 0;
                if (last == std::string::npos) {
                    return std::nullopt;
                }
                return bare ? eol + 4 : last + 4;
            }
            at = eol + 2 + n + 2;
            if (at > buf.size()) {
                return std::nullopt;
            }
        }
    }
    if (auto cl = head.header("Content-Length")) {
        const std::size_t total = body_at + std::strtoull(cl->c_str(), nullptr, 10);
        return buf.size() >= total ? std::optional(total) : std::nullopt;
    }
    to_close = true;
    return std::nullopt;
}

class WireConn {
  public:
    explicit WireConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WireConn() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    WireConn(const WireConn&) = delete;
    WireConn& operator=(const WireConn&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer; status 0 when the connection ended or the wait ran out before a whole
    // header block came.
    WireAnswer next(bool head_request = false) {
        WireAnswer a;
        for (;;) {
            bool to_close = false;
            if (auto n = answer_size(buf_, head_request, to_close)) {
                a.raw = buf_.substr(0, *n);
                buf_.erase(0, *n);
                break;
            }
            if (ended_ || !fill()) {
                a.raw = std::move(buf_);
                buf_.clear();
                a.ended = ended_;
                break;
            }
        }
        a.parsed = parse_answer(a.raw, head_request);
        a.status_line = a.raw.substr(0, a.raw.find("\r\n"));
        return a;
    }

    // Whether the server ends the connection without sending anything more.
    bool ends_now() {
        while (buf_.empty() && !ended_ && fill()) {
        }
        return buf_.empty() && ended_;
    }

    // Everything the server sends until it ends the connection; `ended` false when the wait ran
    // out first.
    std::string rest(bool& ended) {
        while (!ended_ && fill()) {
        }
        ended = ended_;
        return std::exchange(buf_, {});
    }

  private:
    // One read, waiting at most kWait; false on the end of the connection or on time-out.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) {
            return false;
        }
        char chunk[256 * 1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool ended_ = false;
};

// The status line and header lines of an answer as sent, a Date's value written "*": the date
// itself is checked where every answer kind is (http_server_test), here only its place.
std::vector<std::string> head_lines(const std::string& raw) {
    std::vector<std::string> lines;
    const auto end = raw.find("\r\n\r\n");
    std::size_t at = 0;
    while (end != std::string::npos && at < end) {
        const auto eol = raw.find("\r\n", at);
        std::string line = raw.substr(at, eol - at);
        if (line.starts_with("Date: ")) {
            line = "Date: *";
        }
        lines.push_back(std::move(line));
        at = eol + 2;
    }
    return lines;
}

// A connection that is still open carries one more request and its answer.
void expect_still_open(WireConn& c) {
    ASSERT_TRUE(c.send(get("/status?body=open")));
    const auto a = c.next();
    EXPECT_EQ(a.parsed.status, 200) << a.raw;
    EXPECT_EQ(a.parsed.body, "open");
}

class HttpWire : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(f_.start()); }
    [[nodiscard]] int port() const { return f_.server.port(); }
    WireServer f_;
};

// Which answers keep the connection for the next request and which end it. Renderers read a
// file with many range requests, on one connection where the server allows it.
TEST_F(HttpWire, KeepAliveAndPipelining) {
    struct Answer {
        std::string connection;  // the Connection header, "" when absent
        std::string body;
        int status = 200;
    };
    struct Case {
        std::string name;
        std::vector<std::string> requests;
        bool one_write;  // pipelined: all requests in one write before any answer is read
        std::vector<Answer> answers;
        bool ends;  // the server ends the connection after the last answer
    };
    const std::string hello = "hello, wire\n";
    const std::string post =
        "POST /status?body=one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
    const Case cases[] = {
        {"two requests on one HTTP/1.1 connection",
         {get("/status?body=one"), get("/status?body=two")},
         false,
         {{"", "one"}, {"", "two"}},
         false},
        {"Connection: close",
         {get("/bytes", "Connection: close\r\n")},
         false,
         {{"close", hello}},
         true},
        {"HTTP/1.0 without keep-alive",
         {get("/bytes", "", "HTTP/1.0")},
         false,
         {{"close", hello}},
         true},
        {"HTTP/1.0 with keep-alive",
         {get("/bytes", "Connection: keep-alive\r\n", "HTTP/1.0"),
          get("/bytes", "Connection: keep-alive\r\n", "HTTP/1.0")},
         false,
         {{"Keep-Alive", hello}, {"Keep-Alive", hello}},
         false},
        {"two pipelined in one write, answered in order",
         {get("/status?body=one"), get("/status?body=two")},
         true,
         {{"", "one"}, {"", "two"}},
         false},
        {"a pipelined HEAD between two GETs",
         {get("/status?body=one"), with_method("HEAD", get("/bytes")), get("/status?body=three")},
         true,
         {{"", "one"}, {"", ""}, {"", "three"}},
         false},
        {"a pipelined request after Connection: close is not answered",
         {get("/status?body=one", "Connection: close\r\n"), get("/status?body=two")},
         true,
         {{"close", "one"}},
         true},
        {"after a request body", {post, get("/bytes")}, true, {{"", "one"}, {"", hello}}, false},
        {"after a file",
         {get("/media"), get("/bytes")},
         false,
         {{"", f_.media}, {"", hello}},
         false},
        {"after a file range",
         {get("/media-span"), get("/bytes")},
         true,
         {{"", f_.media.substr(1000, 1000), 206}, {"", hello}},
         false},
        {"after a chunked stream",
         {get("/stream"), get("/bytes")},
         false,
         {{"", f_.streamed}, {"", hello}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireConn conn(port());
        ASSERT_TRUE(conn.ok());
        std::string all;
        for (const auto& r : c.requests) {
            all += r;
        }
        if (c.one_write) {
            ASSERT_TRUE(conn.send(all));
        }
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            SCOPED_TRACE("answer " + std::to_string(i + 1));
            if (!c.one_write) {
                ASSERT_TRUE(conn.send(c.requests[i]));
            }
            const auto a = conn.next(c.requests[i].starts_with("HEAD "));
            EXPECT_EQ(a.parsed.status, c.answers[i].status) << a.status_line;
            EXPECT_EQ(a.parsed.header("Connection").value_or(""), c.answers[i].connection);
            EXPECT_TRUE(a.parsed.body == c.answers[i].body)
                << first_difference(a.parsed.body, c.answers[i].body);
        }
        if (c.ends) {
            EXPECT_TRUE(conn.ends_now());
        } else {
            expect_still_open(conn);
        }
    }
}

// What a handler is told about the request line and the headers.
TEST_F(HttpWire, RequestLineAndHeadersAsTheHandlerSeesThem) {
    struct Case {
        std::string name;
        std::string request;
        std::string method, path, version;
        HeaderPairs args, headers;
    };
    const HeaderPairs host = {{"Host", "x"}};
    const Case cases[] = {
        {"a percent-encoded space in the path", get("/a%20b"), "GET", "/a b", "HTTP/1.1", {}, host},
        // A file name with a question mark in it reaches the route whole, not as a query.
        {"an encoded question mark belongs to the path",
         get("/what%3F.mp4"),
         "GET",
         "/what?.mp4",
         "HTTP/1.1",
         {},
         host},
        {"a plus in the path stays a plus", get("/a+b"), "GET", "/a+b", "HTTP/1.1", {}, host},
        {"an encoded slash is decoded", get("/a%2Fb"), "GET", "/a/b", "HTTP/1.1", {}, host},
        {"query arguments decoded",
         get("/echo?a=1+2&b=x%26y&c=%C3%A9&flag&e="),
         "GET",
         "/echo",
         "HTTP/1.1",
         {{"a", "1 2"}, {"b", "x&y"}, {"c", "\xc3\xa9"}, {"flag", ""}, {"e", ""}},
         host},
        {"repeated query arguments in order",
         get("/echo?a=1&b=2&a=3"),
         "GET",
         "/echo",
         "HTTP/1.1",
         {{"a", "1"}, {"b", "2"}, {"a", "3"}},
         host},
        {"an absolute-form target",
         "GET http://host/x HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET",
         "/x",
         "HTTP/1.1",
         {},
         host},
        {"an absolute-form target with a port and a query",
         "GET http://host:8080/echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET",
         "/echo",
         "HTTP/1.1",
         {{"q", "1"}},
         host},
        {"an absolute-form target without a path",
         "GET http://host HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         {},
         host},
        {"any method token, as sent",
         with_method("NOTIFY", get("/echo")),
         "NOTIFY",
         "/echo",
         "HTTP/1.1",
         {},
         host},
        {"a method in lower case is passed on as it is",
         with_method("get", get("/echo")),
         "get",
         "/echo",
         "HTTP/1.1",
         {},
         host},
        {"HTTP/1.0", get("/echo", "", "HTTP/1.0"), "GET", "/echo", "HTTP/1.0", {}, host},
        {"header names as received, white space before a value dropped",
         get("/echo",
             "X-MiXed-case: v\r\ncontent-TYPE:text/x\r\nX-Tab:\t\tv\r\nX-Inner:  two  "
             "words\r\nX-Empty:\r\n"),
         "GET",
         "/echo",
         "HTTP/1.1",
         {},
         {{"Host", "x"},
          {"X-MiXed-case", "v"},
          {"content-TYPE", "text/x"},
          {"X-Tab", "v"},
          {"X-Inner", "two  words"},
          {"X-Empty", ""}}},
        {"repeated headers kept, in order",
         get("/echo", "X-Rep: 1\r\nX-Other: a\r\nX-Rep: 2\r\n"),
         "GET",
         "/echo",
         "HTTP/1.1",
         {},
         {{"Host", "x"}, {"X-Rep", "1"}, {"X-Other", "a"}, {"X-Rep", "2"}}},
        {"bare line feeds for line ends",
         "GET /echo HTTP/1.1\nHost: x\nX-A: 1\n\n",
         "GET",
         "/echo",
         "HTTP/1.1",
         {},
         {{"Host", "x"}, {"X-A", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireConn conn(port());
        ASSERT_TRUE(conn.send(c.request));
        const auto a = conn.next();
        ASSERT_EQ(a.parsed.status, 200) << a.raw;
        const Echoed e = parse_echo(a.parsed.body);
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.version, c.version);
        EXPECT_EQ(e.args, c.args);
        EXPECT_EQ(e.headers, c.headers);
        EXPECT_EQ(e.body, "");
        EXPECT_EQ(e.too_large, "no");
    }
}

// Request bodies as the handler gets them, bounded by the server's body limit (4096 here).
TEST_F(HttpWire, RequestBodies) {
    struct Case {
        std::string name;
        std::string head;  // request line and headers, up to the empty line
        std::string body;  // sent after the head (after the 100 Continue where one comes)
        bool interim;      // "HTTP/1.1 100 Continue" comes before the body is sent
        std::string kept;  // the body the handler sees
        std::string too_large;
    };
    auto post = [](const std::string& extra, const std::string& version = "HTTP/1.1") {
        return "POST /echo " + version + "\r\nHost: x\r\n" + extra + "\r\n";
    };
    auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string at_limit(kBodyLimit, 'l');
    const std::string over(kBodyLimit + 904, 'o');
    const Case cases[] = {
        {"a Content-Length body", post(length(5)), "hello", false, "hello", "no"},
        {"a chunked body", post(chunked), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false,
         "hello world", "no"},
        {"a chunk extension and a trailer", post(chunked),
         "5;name=v\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", false, "hello", "no"},
        {"Expect: 100-continue", post(length(5) + expect), "hello", true, "hello", "no"},
        {"Expect: 100-continue from an HTTP/1.0 client gets no interim answer",
         post(length(5) + expect, "HTTP/1.0"), "hello", false, "hello", "no"},
        {"a body at the limit", post(length(at_limit.size())), at_limit, false, at_limit, "no"},
        // Announced too large: dropped as it comes, so nothing of it is kept.
        {"a body announced over the limit", post(length(over.size())), over, false, "", "yes"},
        {"a chunked body over the limit is cut at it", post(chunked),
         "1388\r\n" + over + "\r\n0\r\n\r\n", false, over.substr(0, kBodyLimit), "yes"},
        {"Expect: 100-continue over the limit still gets its 100",
         post(length(over.size()) + expect), over, true, "", "yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireConn conn(port());
        if (c.interim) {
            ASSERT_TRUE(conn.send(c.head));
            const auto interim = conn.next();
            EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
            ASSERT_TRUE(conn.send(c.body));
        } else {
            ASSERT_TRUE(conn.send(c.head + c.body));
        }
        const auto a = conn.next();
        ASSERT_EQ(a.parsed.status, 200) << a.raw;
        const Echoed e = parse_echo(a.parsed.body);
        EXPECT_EQ(e.method, "POST");
        EXPECT_TRUE(e.body == c.kept) << first_difference(e.body, c.kept);
        EXPECT_EQ(e.too_large, c.too_large);
    }
}

// Requests the server refuses before any handler sees them: the status code, and that the
// connection ends after it. The bodies are not pinned.
TEST_F(HttpWire, MalformedRequests) {
    struct Case {
        std::string name;
        std::string request;
        int status;
        bool ends;
    };
    const Case cases[] = {
        {"a garbage request line", "GARBAGE\r\n\r\n", 400, true},
        {"a request line without a version", "GET /bytes\r\n\r\n", 400, true},
        {"an unknown HTTP version", get("/bytes", "", "HTTP/2.7"), 505, true},
        {"a header over 16 KiB", get("/bytes", "X-Big: " + std::string(17000, 'a') + "\r\n"), 431,
         true},
        {"a request target over 16 KiB", get("/" + std::string(17000, 'a')), 414, true},
        {"a header line without a colon", get("/bytes", "Foo\r\n"), 400, true},
        {"a Content-Length that is no number",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, true},
        {"a chunk size that is no number",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         400, true},
        // Framing another reader could take differently; the bytes after it are never run as a
        // request of their own.
        {"Content-Length beside Transfer-Encoding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked"
         "\r\n\r\n0\r\n\r\n" +
             get("/bytes"),
         400, true},
        {"two different Content-Lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n" +
             get("/bytes"),
         400, true},
        {"a transfer coding other than a final chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
         "0\r\n\r\n" +
             get("/bytes"),
         400, true},
        {"a CR inside a header value", get("/bytes", "X-A: a\rHost: b\r\n"), 400, true},
        {"a NUL inside a header value", get("/bytes", std::string("X-A: a") + '\0' + "b\r\n"), 400,
         true},
        {"two Host headers", get("/bytes", "Host: y\r\n"), 400, true},
        // Not refused: the server has no use for Host and answers as for any request.
        {"HTTP/1.1 without a Host header", "GET /bytes HTTP/1.1\r\n\r\n", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireConn conn(port());
        ASSERT_TRUE(conn.send(c.request));
        if (!c.ends) {
            const auto a = conn.next();
            EXPECT_EQ(a.parsed.status, c.status) << a.raw;
            expect_still_open(conn);
            continue;
        }
        bool ended = false;
        const std::string raw = conn.rest(ended);
        EXPECT_TRUE(ended);
        EXPECT_EQ(parse_answer(raw, false).status, c.status) << raw.substr(0, raw.find("\r\n"));
    }
}

// Every kind of answer as it goes out: status line, header lines in their order, body and its
// framing, and whether the connection is kept for another request.
TEST_F(HttpWire, AnswersOnTheWire) {
    struct Case {
        std::string name;
        std::string request;
        std::vector<std::string> head;  // status line and header lines, exactly
        std::string body;               // after the framing is taken off
        bool ends;                      // the connection ends after the answer
    };
    const std::string hello = "hello, wire\n";
    const std::string media_length = "Content-Length: " + std::to_string(f_.media.size());
    const std::string streamed_length = "Content-Length: " + std::to_string(f_.streamed.size());
    const Case cases[] = {
        {"bytes",
         get("/bytes"),
         {"HTTP/1.1 200 OK", "Date: *", "Content-Type: text/plain", "Content-Length: 12"},
         hello,
         false},
        {"HEAD on bytes: their length, no body",
         with_method("HEAD", get("/bytes")),
         {"HTTP/1.1 200 OK", "Date: *", "Content-Type: text/plain", "Content-Length: 12"},
         "",
         false},
        {"HEAD with an announced length",
         with_method("HEAD", get("/head")),
         {"HTTP/1.1 200 OK", "Date: *", "Content-Length: 1234"},
         "",
         false},
        {"an unknown path",
         get("/missing"),
         {"HTTP/1.1 404 Not Found", "Date: *", "Content-Type: text/plain; charset=utf-8",
          "X-Content-Type-Options: nosniff", "Content-Length: 19"},
         "404 page not found\n",
         false},
        {"206",
         get("/status?code=206&body=x"),
         {"HTTP/1.1 206 Partial Content", "Date: *", "Content-Length: 1"},
         "x",
         false},
        {"416",
         get("/status?code=416"),
         {"HTTP/1.1 416 Range Not Satisfiable", "Date: *", "Content-Length: 0"},
         "",
         false},
        {"500",
         get("/status?code=500"),
         {"HTTP/1.1 500 Internal Server Error", "Date: *", "Content-Length: 0"},
         "",
         false},
        // The not-modified answer of a conditional request has no body at all.
        {"304 without a body",
         get("/status?code=304&kind=none"),
         {"HTTP/1.1 304 Not Modified", "Connection: close", "Date: *"},
         "",
         true},
        {"204 from empty bytes",
         get("/status?code=204"),
         {"HTTP/1.1 204 No Content", "Date: *"},
         "",
         false},
        {"204 without a body",
         get("/status?code=204&kind=none"),
         {"HTTP/1.1 204 No Content", "Connection: close", "Date: *"},
         "",
         true},
        {"a file",
         get("/media"),
         {"HTTP/1.1 200 OK", "Date: *", "Content-Type: application/octet-stream", media_length},
         f_.media,
         false},
        {"a range of a file",
         get("/media-span"),
         {"HTTP/1.1 206 Partial Content", "Date: *",
          "Content-Range: bytes 1000-1999/" + std::to_string(f_.media.size()),
          "Content-Length: 1000"},
         f_.media.substr(1000, 1000),
         false},
        {"a stream without a length to HTTP/1.1 is chunked",
         get("/stream"),
         {"HTTP/1.1 200 OK", "Date: *", "Transfer-Encoding: chunked"},
         f_.streamed,
         false},
        {"a stream without a length to HTTP/1.0 runs to the close",
         get("/stream", "", "HTTP/1.0"),
         {"HTTP/1.1 200 OK", "Connection: close", "Date: *"},
         f_.streamed,
         true},
        {"a stream without a length to an HTTP/1.0 keep-alive client runs to the close",
         get("/stream", "Connection: keep-alive\r\n", "HTTP/1.0"),
         {"HTTP/1.1 200 OK", "Connection: close", "Date: *"},
         f_.streamed,
         true},
        {"a stream with a length",
         get("/stream-length"),
         {"HTTP/1.1 200 OK", "Date: *", streamed_length},
         f_.streamed,
         false},
        // The client can tell that it got less than announced.
        {"a stream that ends short of its length ends the connection",
         get("/stream-short"),
         {"HTTP/1.1 200 OK", "Date: *",
          "Content-Length: " + std::to_string(f_.streamed.size() + 100)},
         f_.streamed,
         true},
        // The end of the connection frames the (empty) body.
        {"no body: no length, and the close ends it",
         get("/none"),
         {"HTTP/1.1 200 OK", "Connection: close", "Date: *"},
         "",
         true},
        {"HEAD with no body",
         with_method("HEAD", get("/none")),
         {"HTTP/1.1 200 OK", "Connection: close", "Date: *"},
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireConn conn(port());
        ASSERT_TRUE(conn.send(c.request));
        const auto a = conn.next(c.request.starts_with("HEAD "));
        EXPECT_EQ(head_lines(a.raw), c.head);
        EXPECT_TRUE(a.parsed.body == c.body) << first_difference(a.parsed.body, c.body);
        if (c.ends) {
            EXPECT_TRUE(conn.ends_now());
        } else {
            expect_still_open(conn);
        }
    }
}

// A large file goes out whole and byte for byte, and a range deep inside it on the same
// connection.
TEST_F(HttpWire, LargeFileWholeAndARangeOfIt) {
    const std::string big = pattern(64u << 20, 3);
    const std::string path = f_.dir.write("big.bin", big);
    constexpr std::uint64_t kSpanAt = (40u << 20) + 12345;
    constexpr std::uint64_t kSpanLength = (1u << 20) + 3;
    f_.mux.handle("/big", [&](const Request&, Response& w) {
        w.body_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), FileSpan{0, big.size()});
    });
    f_.mux.handle("/big-span", [&](const Request&, Response& w) {
        w.status = 206;
        w.body_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                    FileSpan{kSpanAt, kSpanLength});
    });
    WireConn conn(port());
    ASSERT_TRUE(conn.send(get("/big")));
    const auto whole = conn.next();
    EXPECT_EQ(head_lines(whole.raw),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "Date: *", "Content-Length: 67108864"}));
    EXPECT_TRUE(whole.parsed.body == big) << first_difference(whole.parsed.body, big);
    ASSERT_TRUE(conn.send(get("/big-span")));
    const auto span = conn.next();
    EXPECT_EQ(head_lines(span.raw),
              (std::vector<std::string>{"HTTP/1.1 206 Partial Content", "Date: *",
                                        "Content-Length: 1048579"}));
    const std::string want = big.substr(kSpanAt, kSpanLength);
    EXPECT_TRUE(span.parsed.body == want) << first_difference(span.parsed.body, want);
    expect_still_open(conn);
}

}  // namespace
}  // namespace velza::httphandlers
