// Remote media streams against a local HTTP server that writes its bodies as they are pulled:
// redirects, error statuses, a long body read in small pieces with flat memory, a stream that
// only drips, and closing while the server is still sending.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Makes memory_kib count the allocator's live bytes. The __has_feature test below sits in a nested
// #if because a compiler without that macro could not parse the call, even behind a defined() in
// the same condition.
#define VELZA_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELZA_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(VELZA_SANITIZED_ALLOCATOR)
// From the sanitizer runtime (its header ships only with some compilers).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/support/http_fixture.h"
#include "tests/support/taken_port.h"
#include "utils/dlna.h"
#include "utils/url_streamer.h"

namespace velza::utils {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The letters a to w by position: 0 gives 'a', 22 gives 'w', 23 'a' again. Since 23 does not
// divide the 64 KiB chunk, a lost or repeated chunk shifts the pattern (65536 % 23 is 9) and is
// noticed.
char pattern_byte(std::size_t i) {
    return static_cast<char>('a' + i % 23);
}

// The PNG signature and the start of its first chunk, then filler: 46 bytes, enough to name the
// type but no image that could be decoded.
const std::string kPng = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s + std::string(30, '\x02');

// A raw HTTP/1.1 server on 127.0.0.1, one thread per connection. Long and endless bodies are
// generated as they are written, so the server side holds no more than one chunk.
class StreamServer {
  public:
    StreamServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname below reads it back for
        // url().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // A constructor can't use ASSERT, which returns a value-less failure from a test body.
            // No acceptor is started on this path, hence the joinable check in the destructor.
            ADD_FAILURE() << "test server cannot listen";
            return;
        }
        port_ = ntohs(a.sin_port);
        // Started last, once the port is known and the socket listens.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~StreamServer() {
        // Must be set before the sockets are shut down: the threads woken by that look at the flag
        // to tell the end of the server from a client that left.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        {
            // Held only for this loop. Connection threads take the same mutex in finish, so
            // joining them with it held would deadlock.
            std::lock_guard g(mu_);
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        // The acceptor goes first because it appends to threads_; once it has ended, the loop
        // below can walk the vector without the lock.
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (auto& t : threads_) {
            t.join();
        }
        ::close(listen_fd_);
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Waits until n streaming answers (endless or held) have ended because the client left.
    bool wait_client_gone(int n, std::chrono::milliseconds limit) {
        // The wait gives up mu_ while it sleeps, so client_gone can get in. The count runs over
        // the server's whole life: a test that waits for a second client passes 2, not 1. False
        // means the limit ran out.
        std::unique_lock g(mu_);
        return cv_.wait_for(g, limit, [&] { return clients_gone_ >= n; });
    }
    // A copy made under the lock, since connection threads may still be adding. The entries are
    // raw request heads.
    std::vector<std::string> requests() {
        std::lock_guard g(mu_);
        return requests_;
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown makes the blocked accept4 fail, and with stopping_ set
            // that ends the loop; other failures are simply tried again.
            if (fd < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            std::lock_guard g(mu_);
            // Listed before its thread starts, so finish finds the descriptor to remove however
            // short the connection is.
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool send_all(int fd, std::string_view s) {
        std::size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
            // client that has left into an error return; the SIGPIPE raised otherwise would end
            // the whole test program.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The count changes under the mutex that wait_client_gone tests it with, so a waiter can't
    // miss the wake-up between its check and its sleep.
    void client_gone() {
        std::lock_guard g(mu_);
        ++clients_gone_;
        cv_.notify_all();
    }

    void serve(int fd) {
        std::string req;
        char buf[4096];
        // The head may arrive in several pieces, so reading goes on to the blank line. A
        // connection that ends earlier is not recorded as a request.
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                finish(fd);
                return;
            }
            req.append(buf, static_cast<std::size_t>(n));
        }
        {
            // Recorded before the answer goes out, so a test that has its answer will find the
            // request in requests().
            std::lock_guard g(mu_);
            requests_.push_back(req);
        }
        // The path lies between the first two blanks: in "GET /hello HTTP/1.1" they are at 3 and
        // 10, which gives six characters from offset 4.
        const auto sp1 = req.find(' ');
        const std::string path = req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1);
        answer(fd, path);
        finish(fd);
    }

    void answer(int fd, const std::string& path) {
        // The headers go in just before Content-Length, so each one passed must end with its own
        // \r\n.
        auto simple = [&](const std::string& status, const std::string& headers,
                          const std::string& body) {
            send_all(fd, "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        };
        // No Content-Length: the body ends where the connection does, which lets a route send
        // without end, pause or fall silent.
        const std::string open_ended =
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
            "Connection: close\r\n\r\n";
        if (path == "/hello") {
            simple("200 OK", "", "hello body");
        } else if (path == "/png") {
            simple("200 OK", "Content-Type: image/png\r\n", kPng);
        } else if (path == "/redirect") {
            simple("302 Found", "Location: /hello\r\n", "");
        } else if (path == "/loop") {
            simple("302 Found", "Location: /loop\r\n", "");
        } else if (path.starts_with("/chain/")) {
            // The number is how many redirects are still to come: /chain/3 leads to 2, 1 and 0,
            // and 0 answers with the body. These Locations are absolute, while /redirect and /loop
            // send a bare path.
            const int n = std::stoi(path.substr(7));
            if (n == 0) {
                simple("200 OK", "", "end of chain");
            } else {
                simple("301 Moved Permanently",
                       "Location: " + url("/chain/" + std::to_string(n - 1)) + "\r\n", "");
            }
        } else if (path.starts_with("/status/")) {
            static const std::vector<std::pair<std::string, std::string>> kReasons = {
                {"400", "Bad Request"},
                {"403", "Forbidden"},
                {"404", "Not Found"},
                {"410", "Gone"},
                {"416", "Range Not Satisfiable"},
                {"500", "Internal Server Error"},
                {"503", "Service Unavailable"},
                {"399", "Odd But Fine"},
            };
            const std::string code = path.substr(8);
            for (const auto& [c, reason] : kReasons) {
                if (c == code) {
                    simple(c + " " + reason, "", "nope " + c);
                }
            }
        } else if (path.starts_with("/long/")) {
            const std::size_t total = std::stoull(path.substr(6));
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                  "\r\nConnection: close\r\n\r\n")) {
                return;
            }
            std::string chunk(64 * 1024, '\0');
            for (std::size_t sent = 0; sent < total;) {
                // The last chunk may be shorter, so the bytes sent match the announced length
                // exactly.
                const std::size_t n = std::min(chunk.size(), total - sent);
                for (std::size_t i = 0; i < n; ++i) {
                    // Numbered from the start of the body, not of the chunk, so the reader can
                    // check a byte from its own running count.
                    chunk[i] = pattern_byte(sent + i);
                }
                if (!send_all(fd, std::string_view(chunk).substr(0, n))) {
                    return;
                }
                sent += n;
            }
        } else if (path == "/endless") {
            if (!send_all(fd, open_ended)) {
                return;
            }
            std::string chunk(16 * 1024, 'z');
            // Once the socket buffers are full, send blocks until the client reads more, and it
            // fails when the client is gone. That failure ends the loop.
            while (!stopping_ && send_all(fd, chunk)) {
            }
            // The destructor's shutdown ends the loop as well; only a client that left by itself
            // is counted.
            if (!stopping_) {
                client_gone();
            }
        } else if (path == "/hold") {
            // Some bytes, then silence until the client leaves.
            if (!send_all(fd, open_ended + "start")) {
                return;
            }
            char b;
            // The client has nothing more to send, so recv sleeps until the connection is closed
            // or reset.
            while (!stopping_ && ::recv(fd, &b, 1, 0) > 0) {
            }
            if (!stopping_) {
                client_gone();
            }
        } else if (path == "/drip") {
            send_all(fd, open_ended + "first");
            // The pause leaves the client with part of the body and an open connection, so its
            // next read has to wait.
            std::this_thread::sleep_for(300ms);
            send_all(fd, "second");
        } else {
            simple("404 Not Found", "", "no such path");
        }
    }

    // Removing and closing happen under one lock. The destructor shuts down whatever open_ lists,
    // and a descriptor closed but still listed could by then belong to another connection.
    void finish(int fd) {
        std::lock_guard g(mu_);
        std::erase(open_, fd);
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the sending and accepting loops read it without taking mu_.
    std::atomic<bool> stopping_{false};
    // Guards clients_gone_, open_, requests_ and, while the acceptor runs, threads_.
    std::mutex mu_;
    std::condition_variable cv_;
    int clients_gone_ = 0;
    std::vector<int> open_;
    std::vector<std::string> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Reads until a read gives 0, the end of the body. A read error is recorded as a failure and what
// came so far is returned, since ASSERT can't be used in a function that returns a value. The
// stream is left for the caller to close.
std::string read_everything(ByteStream& s, std::size_t piece = 4096) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        auto n = s.read(buf.data(), buf.size());
        EXPECT_TRUE(n) << n.error().message();
        if (!n || *n == 0) {
            return out;
        }
        out.append(buf.data(), *n);
    }
}

// Memory in use, in KiB. The sanitizers keep freed blocks in a quarantine that the resident
// size counts, so under them the allocator's own count of live bytes is the measure.
long memory_kib() {
#if defined(VELZA_SANITIZED_ALLOCATOR)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            // stol skips the blanks after the colon and stops before the unit, so the figure comes
            // out in KiB as the kernel prints it.
            return std::stol(line.substr(6));
        }
    }
    return 0;
#endif
}

TEST(StreamURL, GivesTheBodyOpenAndUnread) {
    StreamServer server;
    struct Case {
        std::string path, body;
    };
    // Two rows sit on a limit: ten redirects are still followed, where /chain/11 fails in a later
    // test, and 399 is the last status before the errors begin, so its body is handed out like any
    // other.
    const std::vector<Case> cases = {
        {"/hello", "hello body"},      {"/redirect", "hello body"}, {"/chain/3", "end of chain"},
        {"/chain/10", "end of chain"}, {"/status/399", "nope 399"},
    };
    for (const auto& c : cases) {
        auto s = open_url_stream(server.url(c.path));
        ASSERT_TRUE(s) << c.path << ": " << s.error().message();
        EXPECT_EQ(read_everything(**s), c.body) << c.path;
        (*s)->close();
    }
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    // Requests come one after another here, so the first entry belongs to the first row.
    EXPECT_TRUE(reqs[0].starts_with("GET /hello HTTP/1.1\r\n")) << reqs[0];
}

TEST(StreamURL, ErrorStatusIsAPlainErrorWithTheStatusLine) {
    StreamServer server;
    for (std::string status :
         {"400 Bad Request", "403 Forbidden", "404 Not Found", "410 Gone",
          "416 Range Not Satisfiable", "500 Internal Server Error", "503 Service Unavailable"}) {
        // The first three characters choose the route; the server then answers with code and
        // reason, and the message must repeat both.
        auto s = open_url_stream(server.url("/status/" + status.substr(0, 3)));
        ASSERT_FALSE(s) << status;
        EXPECT_EQ(s.error().message(), "streamURL bad status code: " + status);
        EXPECT_EQ(s.error().cause(), nullptr) << "a plain error, no cause";
    }
}

TEST(StreamURL, ReportsRequestsThatCannotBeMade) {
    StreamServer server;
    const int closed_port = velza::testing::refused_port();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    // The message must begin with head and end with tail (the transport's own wording of a
    // refused connection is not ours to fix).
    struct Case {
        std::string url, head, tail;
    };
    // The rows fail at different stages: the first two while the URL is parsed, the rest when the
    // request is made. A path alone parses but has no scheme. /loop would go on for good and
    // /chain/11 needs one redirect too many, so both stop at the same limit.
    const std::vector<Case> cases = {
        {"host/path", "streamURL failed to parse url: parse \"host/path\": invalid URI for request",
         ""},
        {"", "streamURL failed to parse url: ", ""},
        {"/just/path",
         "streamURL failed to client.Do: Get \"/just/path\": unsupported protocol scheme \"\"", ""},
        {"ftp://127.0.0.1/x",
         "streamURL failed to client.Do: Get \"ftp://127.0.0.1/x\": unsupported protocol scheme "
         "\"ftp\"",
         ""},
        {refused, "streamURL failed to client.Do: Get \"" + refused + "\": ", "connection refused"},
        {server.url("/loop"), "streamURL failed to client.Do: Get \"",
         ": stopped after 10 redirects"},
        {server.url("/chain/11"), "streamURL failed to client.Do: Get \"",
         ": stopped after 10 redirects"},
    };
    for (const auto& c : cases) {
        auto s = open_url_stream(c.url);
        ASSERT_FALSE(s) << "'" << c.url << "' opened";
        const std::string msg = s.error().message();
        EXPECT_TRUE(msg.starts_with(c.head) && msg.ends_with(c.tail)) << c.url << ": " << msg;
        // With no tail and a head that does not stop at ": ", the head is the whole message and is
        // compared exactly. The empty URL's head ends in ": ", so the wording after it is left
        // open.
        if (c.tail.empty() && !c.head.ends_with(": ")) {
            EXPECT_EQ(msg, c.head);
        }
    }
}

TEST(StreamURL, LongBodyInSmallPiecesKeepsMemoryFlat) {
    StreamServer server;
    constexpr std::size_t kTotal = 128u << 20;
    auto s = open_url_stream(server.url("/long/" + std::to_string(kTotal)));
    ASSERT_TRUE(s) << s.error().message();
    // Measured after opening, so only growth during the reading counts. The server runs in this
    // same process, which is why it generates its body chunk by chunk.
    const long base = memory_kib();
    long peak = base;
    char buf[1000];
    std::size_t got = 0;
    bool intact = true;
    for (;;) {
        auto n = (*s)->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) {
            break;
        }
        // The check stops at the first wrong byte. It uses got before this piece is added, so got
        // + i is the byte's place in the whole body.
        for (std::size_t i = 0; i < *n && intact; ++i) {
            intact = buf[i] == pattern_byte(got + i);
        }
        got += *n;
        // True right after a multiple of 8 MiB is passed. A read adds at most 1000 bytes, so the
        // remainder is then below 1000 and no multiple is skipped; memory is sampled along the way
        // without doing so on every small read.
        if (got % (8u << 20) < sizeof buf) {
            peak = std::max(peak, memory_kib());
        }
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(intact) << "the body came out altered";
    // An eighth of a gigabyte went through; the stream may hold a buffer, not the body.
    EXPECT_LT(peak - base, 32L * 1024) << "memory in use grew by " << (peak - base) << " KiB";
    (*s)->close();
}

TEST(StreamURL, ReadBlocksUntilDataArrives) {
    StreamServer server;
    auto s = open_url_stream(server.url("/drip"));
    ASSERT_TRUE(s) << s.error().message();
    // The answer carries no length, so the end is known only when the server closes after
    // "second"; a read that took the pause for the end would return just "first".
    EXPECT_EQ(read_everything(**s, 64), "firstsecond");
}

TEST(StreamURL, CloseMidBodyEndsTheTransfer) {
    StreamServer server;
    auto s = open_url_stream(server.url("/endless"));
    ASSERT_TRUE(s) << s.error().message();
    char buf[4096];
    std::size_t got = 0;
    // Takes 1 MiB first, so the close below falls in the middle of a running transfer.
    while (got < (1u << 20)) {
        auto n = (*s)->read(buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    (*s)->close();
    EXPECT_TRUE(server.wait_client_gone(1, 5s)) << "the server is still sending";
    // After close a read may report an error or the end; it must not hand out more data.
    auto again = (*s)->read(buf, sizeof buf);
    EXPECT_TRUE(!again || *again == 0);
    // Dropping a stream that was never closed ends its transfer too.
    auto s2 = open_url_stream(server.url("/endless"));
    ASSERT_TRUE(s2);
    ASSERT_TRUE((*s2)->read(buf, sizeof buf));
    // Destroys the stream without a call to close.
    s2->reset();
    EXPECT_TRUE(server.wait_client_gone(2, 5s)) << "a dropped stream kept its transfer";
}

TEST(StreamURL, CloseFromAnotherThreadWakesABlockedRead) {
    StreamServer server;
    auto s = open_url_stream(server.url("/hold"));
    ASSERT_TRUE(s) << s.error().message();
    // A bare pointer for the other thread; s keeps ownership and has to outlive the reader.
    ByteStream* stream = s->get();
    // The async policy gives the reader a thread of its own. A deferred one would not begin to
    // read before get(), and there would be no blocked read to wake.
    auto reader = std::async(std::launch::async, [stream] {
        std::string seen;
        char buf[256];
        for (;;) {
            auto n = stream->read(buf, sizeof buf);
            if (!n || *n == 0) {
                return seen;
            }
            seen.append(buf, *n);
        }
    });
    // Let the reader take "start" and block on the silence that follows.
    std::this_thread::sleep_for(300ms);
    stream->close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "read still blocked";
    // What arrived before the close still reaches the reader.
    EXPECT_EQ(reader.get(), "start");
    EXPECT_TRUE(server.wait_client_gone(1, 5s));
}

// The way both callers use it: open once to classify, then again to serve.
TEST(StreamURL, ClassifiedThenOpenedAgain) {
    StreamServer server;
    auto probe = open_url_stream(server.url("/png"));
    ASSERT_TRUE(probe) << probe.error().message();
    // Detection uses up the stream and closes it, so serving the same URL takes a fresh open
    // below, which must give the body from its first byte.
    auto mime = mime_type_of_stream(**probe);
    ASSERT_TRUE(mime) << mime.error().message();
    EXPECT_EQ(*mime, "image/png");
    char b[8];
    auto after = (*probe)->read(b, sizeof b);
    EXPECT_TRUE(!after || *after == 0) << "the detection left the stream open";

    auto serve = open_url_stream(server.url("/png"));
    ASSERT_TRUE(serve);
    EXPECT_EQ(read_everything(**serve), kPng);
}

// ---- a URL cast's source: the first look, and the opening per request ----

using velza::testing::FixtureReply;
using velza::testing::HttpFixture;
using velza::testing::RecordedRequest;

FixtureReply reply(int status, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body) {
    FixtureReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(UrlProbe, TellsWhetherTheSourceAnswersRanges) {
    struct Case {
        std::string name;
        FixtureReply reply;
        bool ranges;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"206 naming the whole length",
         reply(206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789"), true, 10},
        {"206 of an unknown length", reply(206, {{"Content-Range", "bytes 0-9/*"}}, "0123456789"),
         false, std::nullopt},
        {"200 that says it takes ranges", reply(200, {{"Accept-Ranges", "bytes"}}, "0123456789"),
         true, 10},
        {"200 with a length only (python3 -m http.server)", reply(200, {}, "0123456789"), false,
         10},
        {"200 that takes none", reply(200, {{"Accept-Ranges", "none"}}, "0123456789"), false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture source([&](const RecordedRequest&) { return c.reply; });
        auto p = probe_url_stream(source.base_url() + "/clip.mp4");
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->ranges, c.ranges);
        EXPECT_EQ(p->length, c.length);
        EXPECT_EQ(p->final_url, source.base_url() + "/clip.mp4");
        // Still the body from its first byte: the type is read from it.
        char b[4] = {};
        // A read may return fewer than four bytes, so only the first is looked at.
        auto n = p->body->read(b, 4);
        ASSERT_TRUE(n && *n > 0);
        EXPECT_EQ(b[0], '0');
        // One request does both jobs: the answer that shows whether ranges work is also the open
        // body. Asking for "bytes=0-" covers the whole file, so nothing is lost if the server
        // ignores it.
        ASSERT_EQ(source.requests().size(), 1u);
        EXPECT_EQ(source.requests()[0].header("Range"), "bytes=0-");
    }
}

TEST(UrlProbe, LaterRequestsGoWhereTheRedirectsEnded) {
    HttpFixture source([](const RecordedRequest& r) {
        FixtureReply rep;
        if (r.target == "/moved.mp4") {
            rep.status = 302;
            rep.headers = {{"Location", "/clip.mp4"}};
        } else {
            rep.body = "clip";
        }
        return rep;
    });
    auto p = probe_url_stream(source.base_url() + "/moved.mp4");
    ASSERT_TRUE(p) << p.error().message();
    // The redirect named only a path; final_url is the full address it resolved to.
    EXPECT_EQ(p->final_url, source.base_url() + "/clip.mp4");
    HttpFixture gone([](const RecordedRequest&) { return reply(404, {}, ""); });
    auto missing = probe_url_stream(gone.base_url() + "/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "streamURL bad status code: 404 Not Found");
}

// The renderer decides when the source is asked: its Range goes on as it came, and a redirect
// may not take the request to another host.
TEST(UrlSource, PassesTheRangeOnAndStaysOnTheSourcesHost) {
    HttpFixture source([](const RecordedRequest& r) {
        FixtureReply rep;
        if (r.target == "/same") {
            rep.status = 302;
            rep.headers = {{"Location", "/clip.mp4"}};
        } else if (r.target == "/other") {
            rep.status = 302;
            rep.headers = {{"Location", "http://localhost:1/clip.mp4"}};
        } else {
            // The fixture answers 206 whether or not a Range was sent, so the HEAD row without one
            // expects that status too.
            rep.status = 206;
            rep.headers = {{"Content-Range", "bytes 2-3/10"}};
            rep.body = "23";
        }
        return rep;
    });
    struct Case {
        std::string path;
        std::string method;
        std::optional<std::string> range;
        std::string error;  // "" when it opens
    };
    const Case cases[] = {
        {"/clip.mp4", "GET", "bytes=2-3", ""},
        {"/clip.mp4", "HEAD", std::nullopt, ""},
        {"/same", "GET", "bytes=2-3", ""},
        {"/other", "GET", std::nullopt,
         ": redirect to another host refused: \"http://localhost:1/clip.mp4\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.method);
        // Drops the requests of earlier rows, so the last one seen below belongs to this row.
        source.clear();
        auto s = open_url_source(source.base_url() + c.path, c.method, c.range);
        if (!c.error.empty()) {
            ASSERT_FALSE(s);
            // The ending shows that the redirect was refused for its host, not that a connection
            // to it was tried and failed.
            EXPECT_TRUE(s.error().message().ends_with(c.error)) << s.error().message();
            continue;
        }
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->status(), 206);
        EXPECT_EQ(read_everything(**s), c.method == "HEAD" ? "" : "23");
        auto seen = source.requests();
        ASSERT_FALSE(seen.empty());
        // For /same the last request is the one made after the redirect, so this proves that
        // method and Range survive it. A range that was not given must show up as no header, read
        // here as "".
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().header("Range"), c.range.value_or(""));
    }
}

TEST(UrlSource, ContentRangeTotal) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"bytes 0-99/1000", 1000},
        {" bytes 0-0/1 ", 1},
        {"bytes */5000", 5000},
        {"bytes 0-99/*", std::nullopt},
        {"bytes 0-99/", std::nullopt},
        {"bytes 0-99/12x", std::nullopt},
        {"items 0-99/1000", std::nullopt},
        {"bytes 0-99/99999999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(content_range_total(text), want) << text;
    }
}

}  // namespace
}  // namespace velza::utils
