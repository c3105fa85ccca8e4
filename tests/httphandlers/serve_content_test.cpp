// Range and conditional serving through a real server: precondition order and answers, and how
// the type of content is found when nobody set it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "httphandlers/http_server.h"
#include "httphandlers/serve_content.h"
#include "tests/support/http_fixture.h"
#include "tests/support/raw_http.h"

namespace velza::httphandlers {
namespace {

using Clock = std::chrono::system_clock;
using velza::testing::request;

// Sun, 19 Jun 2022 10:00:00 GMT
const Clock::time_point kMod = Clock::from_time_t(1655632800) + std::chrono::milliseconds(250);

// Member order matters: `path` is written from `dir` and `content`, and the server comes last, so
// it is destroyed before what its handler reads.
class ServeContentTest : public ::testing::Test {
  protected:
    velza::testing::TempDir dir;
    // Offsets 0 to 499 are 'a' and 500 to 999 are 'b', so the bytes of a partial answer show which
    // half they came from.
    std::string content = std::string(500, 'a') + std::string(500, 'b');
    std::string path = dir.write("file.bin", content);
    // Port 0 lets the system choose a free port, which the tests ask for through server.port()
    // after listen. The handler reads `path` anew on each request, so a test can swap the file
    // while the server runs.
    HttpServer server{"127.0.0.1:0", [this](const Request& r, Response& w) {
                          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          struct stat st {};
                          ::fstat(fd, &st);
                          // The name comes from the request path ("/file.bin" gives "file.bin")
                          // and the bytes from `path`. The time is the fixed kMod, not the file's
                          // own, so the expected dates do not depend on when the test runs.
                          serve_content_file(r, w, r.path.substr(1), kMod, fd,
                                             static_cast<std::uint64_t>(st.st_size));
                      }};
    // A fatal failure here makes GoogleTest skip the test body, so no request goes to a server
    // that is not listening.
    void SetUp() override { ASSERT_TRUE(server.listen()); }
    void TearDown() override { server.close(); }
};

TEST_F(ServeContentTest, Preconditions) {
    struct Case {
        std::string method;
        std::vector<std::string> headers;
        int status;
    };
    const std::string same = "If-Modified-Since: Sun, 19 Jun 2022 10:00:00 GMT";
    // kMod lies 250 ms past the second, while HTTP dates carry whole seconds. The content
    // therefore counts as unmodified since 10:00:00 only if the fraction is dropped before
    // comparing; otherwise `same` would give 200 and the equal If-Unmodified-Since would give 412.
    const Case cases[] = {
        {"GET", {}, 200},
        {"GET", {same}, 304},
        {"GET", {"If-Modified-Since: Sun, 19 Jun 2022 09:59:59 GMT"}, 200},
        {"GET", {"If-Modified-Since: Mon, 20 Jun 2022 10:00:00 GMT"}, 304},
        {"GET", {"If-Modified-Since: yesterday"}, 200},
        {"HEAD", {same}, 304},
        {"POST", {same}, 200},  // only GET and HEAD are conditional on the date
        {"GET", {"If-Unmodified-Since: Sun, 19 Jun 2022 09:59:59 GMT"}, 412},
        {"GET", {"If-Unmodified-Since: Sun, 19 Jun 2022 10:00:00 GMT"}, 200},
        {"GET", {"If-Match: *"}, 200},
        {"GET", {"If-Match: \"abc\""}, 412},
        // If-Match decides before If-Unmodified-Since is looked at.
        {"GET", {"If-Match: *", "If-Unmodified-Since: Sun, 19 Jun 2022 09:00:00 GMT"}, 200},
        {"GET", {"If-None-Match: *"}, 304},
        {"POST", {"If-None-Match: *"}, 412},
        {"GET", {"If-None-Match: \"abc\""}, 200},
        // If-None-Match decides before If-Modified-Since is looked at.
        {"GET", {"If-None-Match: \"abc\"", same}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0]));
        auto a = request(server.port(), c.method, "/file.bin", c.headers);
        EXPECT_EQ(a.status, c.status);
        // A 304 has no body and must not describe one, but it still carries the date the client
        // can revalidate with.
        if (c.status == 304) {
            EXPECT_FALSE(a.header("Content-Type"));
            EXPECT_FALSE(a.header("Content-Length"));
            EXPECT_EQ(a.header("Last-Modified"), "Sun, 19 Jun 2022 10:00:00 GMT");
            EXPECT_EQ(a.body, "");
        }
        if (c.status == 200 && c.method == "GET") {
            EXPECT_EQ(a.body, content);
            EXPECT_EQ(a.header("Last-Modified"), "Sun, 19 Jun 2022 10:00:00 GMT");
        }
    }
}

TEST_F(ServeContentTest, IfRange) {
    struct Case {
        std::string if_range;
        int status;
    };
    // The date must match exactly: one second later than the content already gives the whole of
    // it, where an If-Modified-Since of that value would count as unmodified.
    const Case cases[] = {
        {"Sun, 19 Jun 2022 10:00:00 GMT", 206},
        {"Sun, 19 Jun 2022 10:00:01 GMT", 200},
        {"\"some-tag\"", 200},
        {"garbage", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_range);
        auto a = request(server.port(), "GET", "/file.bin",
                         {"Range: bytes=500-509", "If-Range: " + c.if_range});
        EXPECT_EQ(a.status, c.status);
        // Bytes 500 to 509 are the first ten of the 'b' half. When If-Range fails, the Range is
        // ignored and all 1,000 bytes come back.
        EXPECT_EQ(a.body, c.status == 206 ? std::string(10, 'b') : content);
    }
}

TEST_F(ServeContentTest, TypeFromNameOrContent) {
    struct Case {
        std::string name, content, type;
    };
    // A known extension wins over the content, whatever its case; only names without one are
    // judged by their bytes. The last content needs its explicit length of 4, since it starts with
    // a NUL and would otherwise be an empty string.
    const Case cases[] = {
        {"a.png", "not really a png", "image/png"},
        {"b.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", "text/plain; charset=utf-8"},
        {"c.JPG", "x", "image/jpeg"},
        {"noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"noext2", "<html><body>x</body></html>", "text/html; charset=utf-8"},
        {"noext3", "plain words\n", "text/plain; charset=utf-8"},
        {"noext4", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler picks up the new file through `path`, and the request below uses the same
        // name, so name and content change together.
        path = dir.write(c.name, c.content);
        auto a = request(server.port(), "GET", "/" + c.name);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), c.type);
        EXPECT_EQ(a.body, c.content);
    }
}

// A Range of more than 64 parts is answered with the whole content, as nginx's max_ranges does:
// 3,000 one-byte parts of a 3 KB file made an answer of 423 KB.
TEST_F(ServeContentTest, TooManyRangesGetTheWholeContent) {
    // parts(3) gives "Range: bytes=0-0,1-1,2-2". The offsets wrap at 10, so each part lies within
    // the content and only the number of parts can decide the answer.
    auto parts = [](int n) {
        std::string r = "Range: bytes=";
        for (int i = 0; i < n; ++i) {
            r += (i ? "," : "") + std::to_string(i % 10) + "-" + std::to_string(i % 10);
        }
        return r;
    };
    struct Case {
        int parts;
        int status;
    };
    // 64 and 65 stand on either side of the limit.
    for (const Case c : {Case{64, 206}, Case{65, 200}, Case{3000, 200}}) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts");
        const auto a = request(server.port(), "GET", "/file.bin", {parts(c.parts)});
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing both 1,000-byte strings.
            EXPECT_TRUE(a.body == content);
            EXPECT_EQ(a.header("Content-Range"), std::nullopt);
        } else {
            // The type goes on with a boundary parameter, so only its start is compared. A missing
            // header becomes "" and fails the check.
            EXPECT_TRUE(a.header("Content-Type").value_or("").starts_with("multipart/byteranges"));
        }
    }
}

}  // namespace
}  // namespace velza::httphandlers
