// The media server over real HTTP on loopback: routes, DLNA headers, the three kinds of media
// value, the event callback route and its state table, listening and stopping.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "devices/renderer_profiles.h"
#include "httphandlers/media_server.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_cast.h"
#include "tests/support/taken_port.h"
#include "utils/url_encoder.h"

namespace velza::httphandlers {
namespace {

using namespace std::chrono_literals;
using velza::testing::RawAnswer;
using velza::testing::RawConn;
using velza::testing::RecordingScreen;
using velza::testing::request;
// One cast's server on 127.0.0.1 with a free port.
using Cast = velza::testing::ServedCast;

// The whole contentFeatures value expected for the fixture's mp4 on a default cast. It is compared
// as one string, so the order of the fields and the semicolons between them count too. OP=01 is
// the value of a seekable cast; one that is not seekable has OP=00 in that place.
constexpr const char* kMp4Features =
    "DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Repeatable content in which a wrong offset shows. Byte i is 'a' + (i * 7) % 26, so the text
// starts a, h, o, v, c (4 * 7 = 28, 28 % 26 = 2). As 7 and 26 share no factor, 26 different
// letters pass before it repeats, and a slice shifted by less than 26 bytes differs from the right
// one.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return s;
}

// The members are initialised in the order they are declared, and that order is needed: the folder
// has to exist before the two files are written into it, and the content before the clip that
// holds it. gtest builds a new fixture for each test, so a test may delete or add files without
// touching the others.
class MediaServerTest : public ::testing::Test {
  protected:
    velza::testing::TempDir dir;
    std::string content = pattern(1000);
    std::string file = dir.write("clip.mp4", content);
    std::string subs = dir.write("subs.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
};

TEST_F(MediaServerTest, ContentFeaturesOnlyOnRequest) {
    Cast cast(file, subs);
    struct Case {
        std::vector<std::string> extra;
        bool features;
    };
    // Only the exact value 1 asks for the header: "11" begins with a 1 and still gets nothing. The
    // name of the request header is matched in either case.
    const Case cases[] = {
        {{}, false},
        {{"getcontentFeatures.dlna.org: 0"}, false},
        {{"getcontentFeatures.dlna.org: 11"}, false},
        {{"getcontentFeatures.dlna.org: 1"}, true},
        {{"GETCONTENTFEATURES.DLNA.ORG: 1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "none" : c.extra[0]);
        auto a = cast.get("GET", "/media%20file.mp4", c.extra);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, content);
        EXPECT_EQ(a.header("contentFeatures.dlna.org").has_value(), c.features);
        if (c.features) {
            // The answer keeps the mixed-case spelling of the name even when the request spelled
            // its own header in capitals.
            EXPECT_EQ(a.name_as_sent("contentFeatures.dlna.org"), "contentFeatures.dlna.org");
            EXPECT_EQ(*a.header("contentFeatures.dlna.org"), kMp4Features);
        }
    }
}

TEST_F(MediaServerTest, SeekFlagFollowsSeekable) {
    // The fourth argument of the cast sets the flag. Only the OP field is looked for, with its
    // closing semicolon, so the other fields may change without breaking this test.
    for (bool seekable : {true, false}) {
        Cast cast(file, subs, "video/mp4", seekable);
        auto a = cast.get("GET", "/media%20file.mp4", {"getcontentFeatures.dlna.org: 1"});
        ASSERT_TRUE(a.header("contentFeatures.dlna.org"));
        EXPECT_NE(a.header("contentFeatures.dlna.org")
                      ->find(seekable ? "DLNA.ORG_OP=01;" : "DLNA.ORG_OP=00;"),
                  std::string::npos);
    }
}

TEST_F(MediaServerTest, MediaRouteHeadersExactly) {
    Cast cast(file, subs);
    auto a = cast.get("GET", "/media%20file.mp4", {"getcontentFeatures.dlna.org: 1"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.name_as_sent("transferMode.dlna.org"), "transferMode.dlna.org");
    EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(a.name_as_sent("realTimeInfo.dlna.org"), "realTimeInfo.dlna.org");
    EXPECT_EQ(a.header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.header("Content-Length"), "1000");
    // Only its presence is checked here, as the value depends on when the clip was written;
    // HeadOnAFile checks its form.
    EXPECT_TRUE(a.header("Last-Modified"));
}

TEST_F(MediaServerTest, RangesOnAFile) {
    Cast cast(file, subs);
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", content.substr(0, 100)},
        {"bytes=990-", 206, "bytes 990-999/1000", content.substr(990)},
        {"bytes=-10", 206, "bytes 990-999/1000", content.substr(990)},
        {"bytes=900-5000", 206, "bytes 900-999/1000", content.substr(900)},
        {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
        {"bytes=5000-6000", 416, "bytes */1000", "invalid range: failed to overlap\n"},
        {"bytes=-0", 416, "bytes */1000", "invalid range: failed to overlap\n"},
        {"bytes=50-10", 416, "", "invalid range\n"},
        {"items=0-1", 416, "", "invalid range\n"},
        {"bytes=0-999999,0-999999", 200, "", content},  // more than the whole: the whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto a = cast.get("GET", "/media%20file.mp4", {"Range: " + c.range});
        EXPECT_EQ(a.status, c.status);
        // An absent header reads as "" here, so the rows with an empty content_range expect that
        // no range is named.
        EXPECT_EQ(a.header("Content-Range").value_or(""), c.content_range);
        EXPECT_EQ(a.body, c.body);
        // The refusals carry a short text instead of the media, so the two media headers are
        // checked only on the rows that send content.
        if (c.status != 416) {
            EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(MediaServerTest, SeveralRangesAreMultipart) {
    Cast cast(file, subs);
    auto a = cast.get("GET", "/media%20file.mp4", {"Range: bytes=0-9,20-29"});
    EXPECT_EQ(a.status, 206);
    const std::string ctype = a.header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
    // The server picks the boundary, so it is read from the Content-Type and the expected body is
    // built around it.
    const std::string b = ctype.substr(prefix.size());
    // The exact multipart framing: the first delimiter opens the body with no line break before
    // it, the later ones come after a CRLF, and the last ends in two more dashes. Each part names
    // its own range and repeats the type of the file, since the answer's own Content-Type is taken
    // by the multipart one.
    const std::string want =
        "--" + b + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: " + "video/mp4\r\n\r\n" +
        content.substr(0, 10) + "\r\n--" + b +
        "\r\nContent-Range: bytes 20-29/1000\r\nContent-Type: video/mp4" + "\r\n\r\n" +
        content.substr(20, 10) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(a.body, want);
    // The length counts the delimiters and the part headers as well as the 20 bytes of media.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(want.size()));
}

TEST_F(MediaServerTest, HeadOnAFile) {
    Cast cast(file, subs);
    auto a = cast.get("HEAD", "/media%20file.mp4", {"getcontentFeatures.dlna.org: 1"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "1000");
    // The fixed-length HTTP date, with a two-digit day and in GMT. regex_match needs the whole
    // value to fit, so an absent header, read as "", fails as well.
    EXPECT_TRUE(std::regex_match(a.header("Last-Modified").value_or(""),
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << a.header("Last-Modified").value_or("");
    EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(a.header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
    // The HEAD carries the same feature string that a GET gets, so a renderer can learn it without
    // fetching the media.
    EXPECT_EQ(a.header("contentFeatures.dlna.org"), kMp4Features);
    EXPECT_EQ(a.body, "");
}

TEST_F(MediaServerTest, HeadTellsRangesAsGetDoes) {
    // Televisions decide from the HEAD whether they may seek, so it says what a GET would.
    Cast cast(file, subs, "video/mp4", /*seekable=*/true);
    // No Range and no DLNA header is sent, so Accept-Ranges is shown to come unasked.
    auto head = cast.get("HEAD", "/media%20file.mp4");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.header("Accept-Ranges"),
              cast.get("GET", "/media%20file.mp4").header("Accept-Ranges"));
    // A file announced as not seekable (it is transcoded) promises no ranges.
    Cast transcoded(file, subs, "video/mp4", /*seekable=*/false, /*transcode=*/true);
    // Only a HEAD is sent to this cast, so the test reads the headers and asks for no transcoded
    // output.
    auto plain = transcoded.get("HEAD", "/media%20file.mp4");
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.header("Accept-Ranges"));
}

TEST_F(MediaServerTest, EveryNameTheEncoderWritesIsServed) {
    // The media route is named by url_path_escape; whatever it writes must reach the file again,
    // "?" and "#" included (a "?" of the name is no query).
    std::string every_byte;
    // Bytes 1 to 255 without the slash, 254 in all. Zero and the slash are left out because a
    // POSIX file name can hold neither.
    for (int c = 1; c < 256; ++c) {
        if (c != '/') {
            every_byte += static_cast<char>(c);
        }
    }
    const std::vector<std::string> names = {
        "what?.mp4",
        "http://host/clip.mp4?token=1",
        "a#b.mp4",
        "100%.mp4",
        "%3F.mp4",
        "a+b c.mp4",
        "semi;colon&x=y.mp4",
        "\xC3\xA9t\xC3\xA9 \xE2\x99\xAB.mp4",
        "?",
        every_byte,
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = "/" + utils::url_path_escape(name);
        // The name exists only in the URL; the file behind it is still clip.mp4. The cast takes
        // the escaped route without its leading slash, while the request needs the slash, hence
        // substr(1).
        Cast cast(file, subs, "video/mp4", true, false, nullptr, path.substr(1));
        for (const std::string method : {"GET", "HEAD"}) {
            auto a = cast.get(method, path);
            EXPECT_EQ(a.status, 200) << method << " " << path;
            EXPECT_EQ(a.body, method == "GET" ? content : "");
        }
        // A query after the name is still no part of it.
        EXPECT_EQ(cast.get("GET", path + "?seek=1").body, content);
    }
}

TEST_F(MediaServerTest, CaptionInfoForSamsungTelevisions) {
    struct Case {
        std::string name;
        std::string method;
        std::vector<std::string> extra;
        bool subtitles_exist;
        bool caption;
    };
    // The caption header needs three things at once: a GET or HEAD, a request header whose value
    // is exactly 1, and a subtitles file that exists. Each row expecting none takes away one of
    // the three. Asking for the content features in the same request does not displace it.
    const std::vector<Case> cases = {
        {"asked on GET", "GET", {"getCaptionInfo.sec: 1"}, true, true},
        {"asked on HEAD", "HEAD", {"getCaptionInfo.sec: 1"}, true, true},
        {"header name in any case", "GET", {"GETCAPTIONINFO.SEC: 1"}, true, true},
        {"asked together with content features",
         "HEAD",
         {"getCaptionInfo.sec: 1", "getcontentFeatures.dlna.org: 1"},
         true,
         true},
        {"not asked", "GET", {}, true, false},
        {"asked with another value", "GET", {"getCaptionInfo.sec: 0"}, true, false},
        {"no subtitles file", "GET", {"getCaptionInfo.sec: 1"}, false, false},
        {"other methods", "POST", {"getCaptionInfo.sec: 1"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // absent.srt is a path in the fixture's folder that no code writes, so the cast has a
        // subtitles path but no file behind it.
        Cast cast(file, c.subtitles_exist ? subs : dir.path() + "/absent.srt");
        auto a = cast.get(c.method, "/media%20file.mp4", c.extra);
        EXPECT_EQ(a.status, 200);
        if (c.caption) {
            EXPECT_EQ(a.name_as_sent("CaptionInfo.sec"), "CaptionInfo.sec");
            // The URL has port 1, not cast.port, so it is not derived from the port the server
            // listens on.
            EXPECT_EQ(a.header("CaptionInfo.sec"), "http://127.0.0.1:1/subs.srt");
        } else {
            EXPECT_FALSE(a.header("CaptionInfo.sec"));
        }
        // The subtitles route itself never carries it.
        EXPECT_FALSE(cast.get("GET", "/subs.srt", c.extra).header("CaptionInfo.sec"));
    }
    // A subtitles file that appears during the cast is announced from then on.
    const std::string later = dir.path() + "/later.srt";
    // The cast is built while the file does not exist yet, and the same cast answers both
    // requests. The second one finds the header only because the file is looked up again for each
    // request, not once at the start.
    Cast cast(file, later);
    EXPECT_FALSE(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"));
    dir.write("later.srt", "1\n00:00:01,000 --> 00:00:02,000\nLate\n");
    EXPECT_TRUE(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"));
}

// Where the renderer's profile has no CaptionInfo.sec answer, none is given.
TEST_F(MediaServerTest, CaptionInfoOnlyWhereTheProfileAnswersIt) {
    // The arguments before the lambda are written out because C++ cannot skip defaulted ones. The
    // lambda alters the cast record; with the flag off, a request that gets the header in the test
    // above gets none, although the subtitles file exists.
    Cast cast(file, subs, "video/mp4", true, false, nullptr, "media%20file.mp4", nullptr,
              [](soapcalls::CastRecord& r) { r.caption_info_header = false; });
    auto a = cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"});
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.header("CaptionInfo.sec"));
}

// What the renderer's requests tell of it is noted under its UDN, for its next cast's profile.
TEST_F(MediaServerTest, TheRenderersRequestHeadersAreNotedUnderItsUdn) {
    // The notes are read back through a free function by UDN alone, so they do not belong to this
    // cast. A UDN used by this test only keeps requests of other tests out of the result.
    Cast cast(file, subs, "video/mp4", true, false, nullptr, "media%20file.mp4", nullptr,
              [](soapcalls::CastRecord& r) { r.renderer_udn = "uuid:media-route-noted"; });
    (void)cast.get("HEAD", "/media%20file.mp4",
                   {"User-Agent: Linux/3.10 UPnP/1.0 LGE_DLNA_SDK/1.6.0 DLNADOC/1.50"});
    (void)cast.get("GET", "/media%20file.mp4",
                   {R"(X-AV-Client-Info: av=5.0; cn="Sony Corporation"; mn="BRAVIA KDL-50W800B")"});
    // The User-Agent came with the HEAD and the client info with the GET, and both are found
    // together: the second request added its header without erasing the one noted before.
    const auto noted = devices::noted_request_headers("uuid:media-route-noted");
    EXPECT_EQ(noted.user_agent, "Linux/3.10 UPnP/1.0 LGE_DLNA_SDK/1.6.0 DLNADOC/1.50");
    EXPECT_EQ(noted.av_client_info, R"(av=5.0; cn="Sony Corporation"; mn="BRAVIA KDL-50W800B")");
    // The subtitles route is asked by whoever shows them: it notes nothing.
    (void)cast.get("GET", "/subs.srt", {"User-Agent: Other/1.0"});
    EXPECT_EQ(devices::noted_request_headers("uuid:media-route-noted").user_agent,
              "Linux/3.10 UPnP/1.0 LGE_DLNA_SDK/1.6.0 DLNADOC/1.50");
}

TEST_F(MediaServerTest, OtherMethodsOnAFileGetHeadersOnly) {
    Cast cast(file, subs);
    // These methods are answered with the headers of the media route and status 200, not with an
    // error, but the file is not sent. The POST carries a small body to show that it changes
    // nothing in the answer.
    for (const std::string method : {"POST", "PUT", "OPTIONS"}) {
        SCOPED_TRACE(method);
        auto a = cast.get(method, "/media%20file.mp4", {}, method == "POST" ? "x=1" : "");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
        EXPECT_EQ(a.header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
        EXPECT_EQ(a.header("Content-Type"), "video/mp4");
        EXPECT_EQ(a.body, "");
    }
}

TEST_F(MediaServerTest, SubtitlesRouteIsInteractive) {
    Cast cast(file, subs);
    // The subtitles differ from the media in two headers: the transfer mode is Interactive, and
    // the real-time header is left out.
    for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto a = cast.get(method, "/subs.srt");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.name_as_sent("transferMode.dlna.org"), "transferMode.dlna.org");
        EXPECT_EQ(a.header("transferMode.dlna.org"), "Interactive");
        EXPECT_FALSE(a.header("realTimeInfo.dlna.org"));
        // A HEAD has no body to compare, so the type and the text are checked on the GET alone.
        if (method == "GET") {
            EXPECT_EQ(a.header("Content-Type"), "text/srt; charset=utf-8");
            EXPECT_EQ(a.body, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        }
    }
}

TEST_F(MediaServerTest, MissingFilesAndPathsAre404) {
    const std::string gone = dir.write("gone.mp4", "soon gone");
    Cast cast(gone, "");
    // The file is removed only after the cast has been built with it, so the 404 comes from
    // looking at the file when the request arrives.
    std::filesystem::remove(gone);
    struct Case {
        std::string method, target;
    };
    // Besides the removed file, the rows try a route whose path is empty (/subs.srt), the root, an
    // unknown name, and two near misses: /media is only the start of the media route, and
    // /cbk/extra goes on after the callback route. Neither may match, so routes are compared as
    // whole paths.
    const Case cases[] = {
        {"GET", "/media%20file.mp4"}, {"HEAD", "/media%20file.mp4"},
        {"GET", "/subs.srt"},         {"GET", "/"},
        {"GET", "/nothing"},          {"GET", "/media"},
        {"GET", "/cbk/extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto a = cast.get(c.method, c.target);
        EXPECT_EQ(a.status, 404);
        if (c.method == "GET") {
            EXPECT_EQ(a.body, "404 page not found\n");
            EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(MediaServerTest, AFolderIsNoMedia) {
    // The path exists and can be opened, so a check for existence alone would let it through; a
    // folder still has to answer 404.
    Cast cast(dir.path(), "");
    EXPECT_EQ(cast.get("GET", "/media%20file.mp4").status, 404);
}

// A stream that gives what a test pushes into it, and blocks in between.
struct PipeStream {
    // The write end of the pipe, owned by this struct; -1 once it is closed.
    int w = -1;
    std::shared_ptr<ByteStream> stream;
    PipeStream() {
        int p[2];
        // Close-on-exec keeps the two descriptors out of child processes. A child that inherited
        // the write end would hold the pipe open, and the reader would not see the end of the
        // stream after end().
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        w = p[1];
        // The read end goes to the stream; this struct keeps and closes only the write end.
        stream = std::shared_ptr<ByteStream>(fd_stream(p[0]));
    }
    ~PipeStream() { end(); }
    // The strings pushed here are far smaller than a pipe's buffer, so the write finishes even
    // when no request is reading yet.
    void push(const std::string& s) {
        EXPECT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size()));
    }
    // Closing the write end is what gives the reader its end of file. The -1 makes a second call
    // do nothing, which the destructor relies on after a test has called end() itself.
    void end() {
        if (w >= 0) {
            ::close(w);
            w = -1;
        }
    }
};

TEST_F(MediaServerTest, StreamValueHeadThenGetThenGetAgain) {
    // The three requests share one stream, and their order is the point of the test: a HEAD that
    // must take nothing, a GET that takes all 1000 bytes, and a GET that finds nothing left.
    auto stream = std::shared_ptr<ByteStream>(memory_stream(content));
    Cast cast(stream, subs);
    auto head = cast.get("HEAD", "/media%20file.mp4", {"getcontentFeatures.dlna.org: 1"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(head.header("realTimeInfo.dlna.org"), "DLNA.ORG_TLAG=*");
    EXPECT_EQ(head.header("Content-Type"), "video/mp4");
    // A stream is never announced as seekable.
    EXPECT_NE(head.header("contentFeatures.dlna.org").value_or("").find("DLNA.ORG_OP=00;"),
              std::string::npos);
    EXPECT_FALSE(head.header("Content-Length"));
    EXPECT_EQ(head.body, "");

    // The HEAD left the stream unread: the first GET gets all of it.
    auto first = cast.get("GET", "/media%20file.mp4");
    EXPECT_EQ(first.status, 200);
    // The length of a stream is not announced, so the client has to learn from the framing of the
    // answer that the body came to its proper end; `complete` is checked for that.
    EXPECT_FALSE(first.header("Content-Length"));
    EXPECT_EQ(first.body, content);
    EXPECT_TRUE(first.complete);

    // A used-up stream is answered with 200 and an empty body rather than an error.
    auto second = cast.get("GET", "/media%20file.mp4");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "");
}

TEST_F(MediaServerTest, StreamIsReadByOneRequestAtATime) {
    PipeStream pipe;
    Cast cast(pipe.stream, subs);
    // A raw connection lets the test look at the answer while it is still being sent; the second
    // request has to arrive in that time.
    RawConn first(cast.port);
    ASSERT_TRUE(
        first.send("GET /media%20file.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    pipe.push("early bytes");
    std::string got;
    // Up to 50 reads of 100 ms, so about 5 seconds at most. The headers and the first bytes may
    // come in separate pieces, so the loop collects until the text appears.
    for (int i = 0; i < 50 && got.find("early bytes") == std::string::npos; ++i) {
        got += first.read_some(100ms);
    }
    // The rest of the test makes sense only once the first request is known to be reading the
    // stream, so it ends here if the bytes did not come.
    ASSERT_NE(got.find("early bytes"), std::string::npos);
    // While the first request holds the stream, another finds nothing for it.
    auto other = cast.get("GET", "/media%20file.mp4");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "");
    pipe.push("late bytes");
    // Without the end of file the first answer would stay open, and read_to_close below would run
    // into its 5 seconds.
    pipe.end();
    std::string rest;
    EXPECT_TRUE(first.read_to_close(rest, 5s));
    // The headers are in the part read earlier, so both parts are joined before parsing. The body
    // then shows that the second request took no bytes away from the first.
    auto a = velza::testing::parse_answer(got + rest, false);
    EXPECT_EQ(a.body, "early byteslate bytes");
}

TEST_F(MediaServerTest, ByteBufferValue) {
    // Bytes in memory answer ranges as a file does. The type image/png also changes the profile
    // name in the features to PNG_LRG, while the flags stay those of the mp4.
    Cast cast(MediaBytes(content.begin(), content.end()), subs, "image/png");
    auto a = cast.get("GET", "/media%20file.mp4",
                      {"Range: bytes=0-99", "getcontentFeatures.dlna.org: 1"});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(a.body, content.substr(0, 100));
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("contentFeatures.dlna.org"),
              "DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    auto head = cast.get("HEAD", "/media%20file.mp4");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.body, "");
}

TEST_F(MediaServerTest, UnknownValueKindIs404) {
    // A default-made value holds none of the three kinds of media, and the media route answers it
    // as it does an unknown path.
    Cast cast(MediaValue{}, subs);
    auto a = cast.get("GET", "/media%20file.mp4");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
}

TEST_F(MediaServerTest, ConcurrentRangeRequestsEachReadTheirOwnBytes) {
    const std::string big = pattern(1 << 20);
    Cast cast(dir.write("big.mp4", big), subs);
    // The threads only count their mismatches and the main thread checks the total after joining
    // them, so a failure gives one message instead of up to 160.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it while the threads run; the rest is
        // shared by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Spreads the 160 ranges over the file. The remainder is below 1048576 - 5000 =
                // 1043576, so start + 4999 is at most 1048574 and each range lies wholly inside
                // the file. Thread 1 in round 1, for example, starts at 7919 + 104729 = 112648.
                // All ranges are therefore full ones, and 206 with exactly 5000 bytes is the only
                // right answer.
                const std::size_t start =
                    (static_cast<std::size_t>(t) * 7919 + i * 104729) % (big.size() - 5000);
                auto a = cast.get(
                    "GET", "/media%20file.mp4",
                    {"Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + 4999)});
                if (a.status != 206 || a.body != big.substr(start, 5000)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, 0);
}

// ---- URL casts: the source opened anew for every request ----

// Sources of the test's own: one that answers ranges (a media server of ours serving a file, as
// any file server does), one that ignores them (whole body, 200, Content-Length, no
// Accept-Ranges), and one without the media.
class UrlCastTest : public MediaServerTest {
  protected:
    // Declared before the two sources because both need it: the first writes it to a file as it is
    // built, and the handler of the second reads it through `this` for as long as that source
    // runs.
    std::string media = pattern(5000);
    // Another cast of the same server stands in as the source, so the range behaviour seen in
    // RangesOnAFile is what the casts under test receive from it.
    Cast ranged_source{dir.write("source.mp4", media), subs};
    velza::testing::HttpFixture plain_source{[this](const velza::testing::RecordedRequest& r) {
        velza::testing::FixtureReply rep;
        if (r.target == "/clip.mp4") {
            rep.headers = {{"Content-Type", "video/mp4"}};
            rep.body = media;
        } else if (r.target == "/live.mp4") {
            // No length said: the body in chunks, as a live source sends it.
            rep.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n";
            // A HEAD gets the same headers but no chunks, as an answer to HEAD has no body.
            if (r.method == "GET") {
                // 1388 is the chunk size in hex: 4096 + 768 + 128 + 8 = 5000, the size of `media`.
                // It has to be changed along with that size, or the chunked body can no longer be
                // read.
                rep.raw += "1388\r\n" + media + "\r\n0\r\n\r\n";
            }
        } else {
            // The text differs from the server's own "404 page not found", so a test can tell
            // whether the source's error body was relayed or replaced.
            rep.status = 404;
            rep.body = "no such clip";
        }
        return rep;
    }};
    std::string ranged_url() const {
        return "http://127.0.0.1:" + std::to_string(ranged_source.port) + "/media%20file.mp4";
    }
    std::string plain_url() const { return plain_source.base_url() + "/clip.mp4"; }
    std::string missing_url() const { return plain_source.base_url() + "/gone.mp4"; }
    std::string live_url() const { return plain_source.base_url() + "/live.mp4"; }
};

// gmediarender and rygel take the duration of a source without ranges from the length relayed to
// them: it was dropped (a chunked answer) and they showed 0:00:00. A source that says no length
// is still relayed as it comes.
TEST_F(UrlCastTest, TheLengthOfASourceWithoutRangesIsPassedOn) {
    // The second value of RemoteMedia says whether the source answers ranges. Both casts here have
    // false, and the last argument declares them not seekable to match.
    Cast plain(RemoteMedia{plain_url(), false}, subs, "video/mp4", false);
    Cast live(RemoteMedia{live_url(), false}, subs, "video/mp4", false);
    struct Case {
        std::string name;
        Cast* cast;
        std::string method;
        std::optional<std::string> length;
        bool chunked;
    };
    // The chunked form is used only where there is a body and no known length, so the HEAD on the
    // live source has neither a length nor chunks. An empty optional in `length` means the header
    // has to be absent.
    const Case cases[] = {
        {"sized GET", &plain, "GET", "5000", false},
        {"sized HEAD", &plain, "HEAD", "5000", false},
        {"unsized GET", &live, "GET", std::nullopt, true},
        {"unsized HEAD", &live, "HEAD", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.cast->get(c.method, "/media%20file.mp4");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), c.length);
        EXPECT_EQ(a.chunked, c.chunked);
        EXPECT_EQ(a.body, c.method == "GET" ? media : "");
        // Completeness is asked only of the GETs, as a HEAD has no body that could end.
        EXPECT_TRUE(a.complete || c.method == "HEAD");
    }
}

TEST_F(UrlCastTest, EachRequestIsAnsweredFromTheSourceWithItsRanges) {
    Cast ranged(RemoteMedia{ranged_url(), true}, subs);
    Cast plain(RemoteMedia{plain_url(), false}, subs, "video/mp4", false);
    Cast missing(RemoteMedia{missing_url(), false}, subs, "video/mp4", false);
    const std::string cf = "getcontentFeatures.dlna.org: 1";
    struct Case {
        std::string name;
        Cast* cast;
        std::string method;
        std::vector<std::string> extra;
        int status;
        std::string body;
        std::optional<std::string> content_range;
        std::optional<std::string> length;
        bool accept_ranges;
        std::string op;  // DLNA.ORG_OP in contentFeatures, "" when not asked
    };
    const Case cases[] = {
        {"ranged HEAD", &ranged, "HEAD", {cf}, 200, "", std::nullopt, "5000", true, "01"},
        {"ranged GET", &ranged, "GET", {}, 200, media, std::nullopt, "5000", true, ""},
        {"ranged GET of a range",
         &ranged,
         "GET",
         {"Range: bytes=100-199", cf},
         206,
         media.substr(100, 100),
         "bytes 100-199/5000",
         "100",
         true,
         "01"},
        {"ranged GET of the tail",
         &ranged,
         "GET",
         {"Range: bytes=4990-"},
         206,
         media.substr(4990),
         "bytes 4990-4999/5000",
         "10",
         true,
         ""},
        {"ranged GET past the end",
         &ranged,
         "GET",
         {"Range: bytes=9000-"},
         416,
         "",
         "bytes */5000",
         "0",
         false,
         ""},
        {"plain HEAD", &plain, "HEAD", {cf}, 200, "", std::nullopt, "5000", false, "00"},
        // The Range is not passed on: the whole body, with the length the source said.
        {"plain GET of a range",
         &plain,
         "GET",
         {"Range: bytes=100-199", cf},
         200,
         media,
         std::nullopt,
         "5000",
         false,
         "00"},
        {"missing GET",
         &missing,
         "GET",
         {},
         404,
         "404 page not found\n",
         std::nullopt,
         "19",
         false,
         ""},
        {"missing HEAD", &missing, "HEAD", {}, 404, "", std::nullopt, "19", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the plain and the missing cast ask this one source, so its record is emptied to
        // make the count below belong to this case alone.
        plain_source.clear();
        auto a = c.cast->get(c.method, "/media%20file.mp4", c.extra);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("Content-Range"), c.content_range);
        EXPECT_EQ(a.header("Content-Length"), c.length);
        EXPECT_EQ(a.header("Accept-Ranges").has_value(), c.accept_ranges);
        if (c.status < 400) {
            EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
            EXPECT_EQ(a.header("Content-Type"), "video/mp4");
        }
        if (!c.op.empty()) {
            EXPECT_NE(
                a.header("contentFeatures.dlna.org").value_or("").find("DLNA.ORG_OP=" + c.op + ";"),
                std::string::npos);
        }
        // The ranged source is a cast and keeps no record of requests, so only the other two casts
        // can be checked from the source's side.
        if (c.cast != &ranged) {
            auto seen = plain_source.requests();
            // Each request makes exactly one to the source, with the same method: a HEAD is not
            // turned into a GET, and there is no probe beforehand. The empty Range shows that the
            // renderer's range was held back from a source that would ignore it.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].method, c.method);
            EXPECT_EQ(seen[0].header("Range"), "");
        }
    }
}

// Kodi asks HEAD, then GET three times, and plays only if every GET has the whole media.
TEST_F(UrlCastTest, HeadThenThreeGetsEachGetTheWholeMedia) {
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "source answers ranges" : "source ignores ranges");
        plain_source.clear();
        Cast cast(RemoteMedia{ranges ? ranged_url() : plain_url(), ranges}, subs);
        auto head = cast.get("HEAD", "/media%20file.mp4");
        EXPECT_EQ(head.status, 200);
        for (int i = 0; i < 3; ++i) {
            auto a = cast.get("GET", "/media%20file.mp4");
            EXPECT_EQ(a.status, 200) << "GET " << i;
            EXPECT_EQ(a.body, media) << "GET " << i;
            EXPECT_TRUE(a.complete) << "GET " << i;
        }
        if (!ranges) {
            // One HEAD and three GETs make four requests to the source. Fewer would mean that an
            // answer had been kept and reused, and a media stream read once could not serve the
            // second GET.
            EXPECT_EQ(plain_source.requests().size(), 4u);
        }
    }
}

// A source that says nothing for a while holds only its own request: the renderer's other
// requests (the subtitles, its event notifications) are answered meanwhile.
TEST_F(UrlCastTest, ASlowSourceHoldsUpNoOtherRequest) {
    velza::testing::HttpFixture slow([](const velza::testing::RecordedRequest&) {
        velza::testing::FixtureReply rep;
        // Long enough for the subtitles to be fetched while all four media requests are still
        // waiting.
        rep.delay = 3s;
        rep.body = "late";
        return rep;
    });
    Cast cast(RemoteMedia{slow.base_url() + "/clip.mp4", false}, subs);
    std::atomic<int> answered{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.emplace_back([&] {
            auto a = cast.get("GET", "/media%20file.mp4");
            EXPECT_EQ(a.body, "late");
            ++answered;
        });
    }
    // The subtitles are asked for only once all four requests have reached the source. Asked
    // earlier, they could be answered before the server was busy at all, and the test would prove
    // nothing.
    ASSERT_TRUE(slow.wait_for_requests(4, 5s));
    auto a = cast.get("GET", "/subs.srt");
    EXPECT_EQ(a.status, 200);
    // This holds only if the subtitles came back before the source's 3 seconds were over, so it is
    // read before the threads are joined.
    EXPECT_EQ(answered, 0) << "the subtitles waited for the source";
    // The threads use the cast and the counter by reference, so they have to finish before those
    // go out of scope.
    for (auto& t : waiting) {
        t.join();
    }
    EXPECT_EQ(answered, 4);
}

// ---- starting and stopping ----

TEST(MediaServerStart, UnparsableUrlsAreRefusedWithoutSignal) {
    struct Case {
        std::string media, subs, callback, want;
    };
    // Each row spoils one URL and leaves the others readable, or lets an earlier one pass: %zz is
    // no hex escape, ":nope" has no scheme before its colon, and "port" is no number. The prefix
    // of the message tells which of the three was refused.
    const Case cases[] = {
        {"http://a/%zz", "http://a/s", "http://a/c", "failed to parse MediaURL: "},
        {"http://a/m", ":nope", "http://a/c", "failed to parse SubtitlesURL: "},
        {"http://a/m", "http://a/s", "http://a:port/c", "failed to parse CallbackURL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto record = soapcalls::make_cast_record();
        record->media_url = c.media;
        record->subtitles_url = c.subs;
        record->callback_url = c.callback;
        auto srv = make_media_server("127.0.0.1:0");
        StartSignal sig;
        // serve is called on the test's own thread, which works only because it returns on an
        // error; once it is listening it would block here.
        auto st = srv->serve(sig, std::string("/x"), "", record, nullptr);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
        // The signal has been given by the time serve returns, so the wait does not hang. A caller
        // waiting on another thread gets the same message as the one who called serve.
        auto waited = sig.wait();
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().message(), st.error().message());
    }
}

TEST(MediaServerStart, TakenAddressGivesListenError) {
    velza::testing::TakenPort taken;
    ASSERT_TRUE(taken.ok());
    const int port = taken.port();

    auto record = soapcalls::make_cast_record();
    // All three URLs can be parsed, so the call gets past the URL checks and the error can only
    // come from binding the port that `taken` holds.
    record->media_url = "http://127.0.0.1/m";
    record->subtitles_url = "http://127.0.0.1/s";
    record->callback_url = "http://127.0.0.1/c";
    auto srv = make_media_server("127.0.0.1:" + std::to_string(port));
    StartSignal sig;
    std::atomic<bool> got_signal{false};
    auto st = srv->serve(sig, std::string("/x"), "", record, nullptr);
    ASSERT_FALSE(st);
    // The whole text is compared, port included, so its wording is part of what callers can rely
    // on.
    EXPECT_EQ(st.error().message(), "server listen error: listen tcp 127.0.0.1:" +
                                        std::to_string(port) + ": bind: address already in use");
    auto waited = sig.wait();
    EXPECT_FALSE(waited);
}

TEST_F(MediaServerTest, AfterStopNoErrorAndConnectionsRefused) {
    Cast cast(file, subs);
    const int port = cast.port;
    // A request that works first shows that the refusal below is due to the stop and not to a
    // server that was never up.
    EXPECT_EQ(cast.get("GET", "/media%20file.mp4").status, 200);
    cast.stop();
    // stop ends the blocking serve call, and an ordered stop counts as success, not as an error.
    EXPECT_TRUE(cast.returned);
    EXPECT_TRUE(cast.result) << cast.result.error().message();
    RawConn c(port);
    EXPECT_FALSE(c.ok());
}

TEST_F(MediaServerTest, StopCutsASlowDownloadAndABlockedStream) {
    // A file much larger than the socket buffers, read by nobody, and a stream that waits for
    // bytes that never come: stop returns all the same and both answers end.
    const std::string big = dir.path() + "/big.mp4";
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_TRUE(f);
        std::string chunk(1 << 20, 'x');
        // 64 chunks of 1 MiB make a file of 64 MiB.
        for (int i = 0; i < 64; ++i) {
            std::fwrite(chunk.data(), 1, chunk.size(), f);
        }
        std::fclose(f);
    }
    // Declared before both casts and so destroyed after them: its write end stays open during the
    // stops. The blocked read therefore gets no end of file, and stop has to break it off by
    // itself.
    PipeStream pipe;
    auto tv_stream = std::make_shared<Cast>(pipe.stream, subs);
    Cast cast(big, subs);
    RawConn slow(cast.port);
    ASSERT_TRUE(slow.send("GET /media%20file.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // One read makes sure the answer has begun; after that nobody reads, so the socket buffers
    // fill and the server is stuck in sending.
    EXPECT_NE(slow.read_some(2s), "");
    RawConn blocked(tv_stream->port);
    // Neither raw request asks for the connection to be closed, so when it does close below, the
    // stop has done it.
    ASSERT_TRUE(blocked.send("GET /media%20file.mp4 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Nothing can be read from the blocked request to show how far it is, so it is given a moment
    // to reach the stream.
    std::this_thread::sleep_for(200ms);

    const auto t0 = std::chrono::steady_clock::now();
    cast.stop();
    tv_stream->stop();
    // The 5 seconds cover both stops together.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    std::string rest;
    EXPECT_TRUE(slow.read_to_close(rest, 5s));
    // Less than the whole 64 MiB arrived, so the download was cut off and not simply finished
    // before the stop returned.
    EXPECT_LT(rest.size(), 64u << 20);
    std::string rest2;
    EXPECT_TRUE(blocked.read_to_close(rest2, 5s));
}

// ---- the event callback route ----

// A LastChange body with TransportState and CurrentTransportActions (each left out when empty)
// and `others`, more variables as elements.
std::string notify_body(const std::string& state, const std::string& actions = "Play,Stop",
                        const std::string& others = "") {
    std::string inner =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">";
    // An empty argument leaves its element out altogether, which is not the same as sending it
    // with an empty value: it stands for a variable that did not change.
    if (!state.empty()) {
        inner += "<TransportState val=\"" + state + "\"/>";
    }
    if (!actions.empty()) {
        inner += "<CurrentTransportActions val=\"" + actions + "\"/>";
    }
    inner += others + "</InstanceID></Event>";
    // LastChange carries its XML as text, so the inner markup is escaped before it is put into the
    // outer document. An ampersand is passed through as it is, so the arguments must not hold a
    // bare one.
    std::string escaped;
    for (char c : inner) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
           "<e:property><LastChange>" +
           escaped + "</LastChange></e:property></e:propertyset>";
}

class CallbackTest : public MediaServerTest {
  protected:
    // Answers each request with a default reply and keeps a record, from which the tests read the
    // UNSUBSCRIBE the server sends.
    velza::testing::HttpFixture renderer{
        [](const velza::testing::RecordedRequest&) { return velza::testing::FixtureReply{}; }};

    // Sends one event to the callback route. An empty sid or seq leaves that header out, so the
    // tests can tell an absent header from an empty or strange one.
    RawAnswer notify(Cast& cast, const std::string& sid, const std::string& body,
                     const std::string& seq = "") {
        std::vector<std::string> extra = {"Content-Type: text/xml; charset=\"utf-8\"",
                                          "NT: upnp:event", "NTS: upnp:propchange"};
        if (!sid.empty()) {
            extra.push_back("SID: " + sid);
        }
        if (!seq.empty()) {
            extra.push_back("SEQ: " + seq);
        }
        return cast.get("NOTIFY", "/cbk", extra, body);
    }
};

TEST_F(CallbackTest, StateTable) {
    struct Step {
        std::string sid, state;
        int status;
        std::string body;
        std::vector<std::string> calls;  // what the screen has seen after the step
    };
    // The renderer's own STOPPED right after subscribing, then play, pause, a transition, stop.
    const Step steps[] = {
        {"uuid:abc", "STOPPED", 200, "OK\n", {}},
        {"abc", "PLAYING", 200, "", {"Playing"}},
        {"uuid:abc", "PAUSED_PLAYBACK", 200, "", {"Playing", "Paused"}},
        {"uuid:abc", "TRANSITIONING", 200, "", {"Playing", "Paused"}},
        {"abc", "STOPPED", 200, "", {"Playing", "Paused", "Stopped", "Fini"}},
        // The subscription is gone now.
        {"uuid:abc",
         "PLAYING",
         404,
         "404 page not found\n",
         {"Playing", "Paused", "Stopped", "Fini"}},
    };
    Cast cast(file, subs);
    cast.record->av_transport_event_url = renderer.base_url() + "/event";
    // The subscription is entered directly, with no SUBSCRIBE sent, so the only request the
    // renderer can have seen at the end is the unsubscription.
    cast.record->add_subscription_state("abc");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.sid + " " + s.state);
        auto a = notify(cast, s.sid, notify_body(s.state));
        EXPECT_EQ(a.status, s.status);
        EXPECT_EQ(a.body, s.body);
        EXPECT_EQ(cast.screen->calls(), s.calls);
    }
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "UNSUBSCRIBE");
    // The record keeps the id without its prefix; the request sends it with "uuid:" again.
    EXPECT_EQ(reqs[0].header("SID"), "uuid:abc");
    // For an id that is no longer known the result is empty, which is different from a held false.
    auto st = cast.record->stop_ends_cast("abc");
    EXPECT_FALSE(st);
}

// Renderers send only the variables that changed, number their events, and may deliver them
// out of order: each row is one notification and what the screen has seen after it.
TEST_F(CallbackTest, EventsAsRenderersSendThem) {
    struct Step {
        std::string body, seq;
        int status;
        std::string answer;
        std::vector<std::string> calls;
    };
    // Neither a state nor actions, only a URI: an event that concerns the cast but says nothing of
    // how playback stands.
    const std::string uri_only =
        notify_body("", "", R"(<AVTransportURI val="http://127.0.0.1:1/a.mp4"/>)");
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool unsubscribed;
    };
    // Events are judged by their SEQ. In the second case 2 comes first, so 0 and 1 are older: they
    // get 200 but change nothing, and 3 counts again. In the third the PLAYING has no number, so a
    // 0 after it is still taken as the initial event and its STOPPED gets "OK\n"; the STOPPED with
    // 1 then ends the cast. The first case shows that a state sent without actions, or actions
    // without a state, is enough.
    const std::vector<Case> cases = {
        {"Kodi: a TransportState alone, the URI alone, the end alone",
         {{notify_body("STOPPED", "Play"), "0", 200, "OK\n", {}},
          {uri_only, "1", 200, "", {}},
          {notify_body("PLAYING", ""), "2", 200, "", {"Playing"}},
          {notify_body("", "Pause,Stop,Seek"), "3", 200, "", {"Playing"}},
          {notify_body("PAUSED_PLAYBACK", ""), "4", 200, "", {"Playing", "Paused"}},
          {notify_body("PLAYING", ""), "5", 200, "", {"Playing", "Paused", "Playing"}},
          {notify_body("STOPPED", ""),
           "6",
           200,
           "",
           {"Playing", "Paused", "Playing", "Stopped", "Fini"}}},
         true},
        {"late and repeated initial events end nothing",
         {{notify_body("PLAYING", ""), "2", 200, "", {"Playing"}},
          {notify_body("STOPPED", "Play"), "0", 200, "", {"Playing"}},
          {notify_body("PAUSED_PLAYBACK", ""), "1", 200, "", {"Playing"}},
          {notify_body("PAUSED_PLAYBACK", ""), "3", 200, "", {"Playing", "Paused"}}},
         false},
        {"SEQ 0 after events without SEQ",
         {{notify_body("PLAYING", ""), "", 200, "", {"Playing"}},
          {notify_body("STOPPED", "Play"), "0", 200, "OK\n", {"Playing"}},
          {notify_body("STOPPED", ""), "1", 200, "", {"Playing", "Stopped", "Fini"}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A source of events for each case, so the number of requests at the end belongs to that
        // case alone.
        velza::testing::HttpFixture events{
            [](const velza::testing::RecordedRequest&) { return velza::testing::FixtureReply{}; }};
        Cast cast(file, subs);
        cast.record->av_transport_event_url = events.base_url() + "/event";
        cast.record->add_subscription_state("k");
        int n = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            auto a = notify(cast, "uuid:k", s.body, s.seq);
            EXPECT_EQ(a.status, s.status);
            EXPECT_EQ(a.body, s.answer);
            EXPECT_EQ(cast.screen->calls(), s.calls);
        }
        EXPECT_EQ(events.requests().size(), c.unsubscribed ? 1u : 0u);
        // The entry is gone exactly when the cast has ended; a case that ends nothing must still
        // hold its subscription.
        EXPECT_EQ(cast.record->stop_ends_cast("k").has_value(), !c.unsubscribed);
    }
}

// A renderer may send its initial event before its answer to the SUBSCRIBE that made the
// subscription: the notification waits for that answer (and only the answer says whether the
// SID is ours), while the media route goes on serving.
TEST_F(CallbackTest, AnEventBeforeTheSubscribeAnswerWaitsForIt) {
    struct Case {
        const char* name;
        std::string granted;  // the SID the late answer brings
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"the answer grants that SID", "uuid:early", 200, "OK\n"},
        {"the answer grants another", "uuid:other", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velza::testing::HttpFixture events{[&](const velza::testing::RecordedRequest&) {
            velza::testing::FixtureReply reply;
            reply.headers = {{"SID", c.granted}, {"TIMEOUT", "Second-1800"}};
            // The time in which the notification has to be seen waiting; the media request and the
            // check after it must fit into these 1.5 seconds.
            reply.delay = 1500ms;
            return reply;
        }};
        Cast cast(file, subs);
        cast.record->av_transport_event_url = events.base_url() + "/event";
        // Drops the callback and gives back no timer, so nothing scheduled for the subscription
        // runs during the test.
        cast.record->arm_timer = [](std::chrono::milliseconds, std::function<void()>) {
            return std::shared_ptr<Timer>();
        };
        // subscribe returns only once the late answer is in, so it needs a thread of its own.
        std::thread subscriber([&] { EXPECT_TRUE(cast.record->subscribe("")); });
        // The notification must come after the SUBSCRIBE has left. Sent earlier, it would meet a
        // record with no subscription under way and nothing to wait for.
        ASSERT_TRUE(events.wait_for_requests(1, 5s));
        std::atomic<bool> notified{false};
        // Written by the renderer's thread and read only after its join, so it needs no lock;
        // `notified` is read while that thread runs and is atomic for that reason.
        RawAnswer early;
        std::thread renderer([&] {
            early = notify(cast, "uuid:early", notify_body("STOPPED", "Play"), "0");
            notified = true;
        });
        // The media route answers while the notification waits.
        auto media = cast.get("GET", "/media%20file.mp4");
        EXPECT_EQ(media.status, 200);
        EXPECT_FALSE(notified.load()) << "answered before the SUBSCRIBE answer was read";
        subscriber.join();
        renderer.join();
        EXPECT_EQ(early.status, c.status);
        EXPECT_EQ(early.body, c.answer);
        // Even when the SID is accepted, a STOPPED as the first event is the renderer's own state,
        // so in both cases the screen sees nothing.
        EXPECT_TRUE(cast.screen->calls().empty());
    }
}

// The AVTransport's and the RenderingControl's events come to the one route; the SID tells them
// apart. Of the RenderingControl's only the level and mute are read (a STOPPED among them ends
// nothing), of the AVTransport's only the transport.
TEST_F(CallbackTest, TheSIDTellsTheRenderingControlsEventsFromTheTransports) {
    velza::testing::HttpFixture events{[](const velza::testing::RecordedRequest& r) {
        velza::testing::FixtureReply reply;
        if (r.method == "SUBSCRIBE") {
            // The SID depends on which of the two event URLs was asked, so the test knows which id
            // belongs to which service.
            reply.headers = {{"SID", r.target == "/rc" ? "uuid:rc" : "uuid:av"},
                             {"TIMEOUT", "Second-1800"}};
        }
        return reply;
    }};
    Cast cast(file, subs);
    cast.record->av_transport_event_url = events.base_url() + "/av";
    cast.record->rendering_control_event_url = events.base_url() + "/rc";
    cast.record->arm_timer = [](std::chrono::milliseconds, std::function<void()>) {
        return std::shared_ptr<Timer>();
    };
    ASSERT_TRUE(cast.record->subscribe(""));
    cast.record->subscribe_rendering_control();
    // Both subscriptions have to be in the record before events are sent, or the steps below would
    // be refused for the wrong reason.
    ASSERT_EQ(cast.record->subscriptions().states.size(), 2u);

    const std::string level_and_mute = velza::testing::FakeRenderer::volume_change_body(35, true);
    struct Step {
        std::string sid, body, seq;
        int status;
        std::vector<std::string> calls;
    };
    // The calls add up from row to row. Each subscription counts its own SEQ: the transport's 0 is
    // accepted after the other has reached 2, while a second 0 from the RenderingControl is older
    // than its 1, and its volume 5 is dropped. A nullopt leaves that variable out of the event, so
    // the second row changes only the mute.
    const std::vector<Step> steps = {
        {"uuid:rc", level_and_mute, "0", 200, {"volume 35", "muted"}},
        {"uuid:rc",
         velza::testing::FakeRenderer::volume_change_body(std::nullopt, false),
         "1",
         200,
         {"volume 35", "muted", "unmuted"}},
        // An older one, late: it says nothing new.
        {"uuid:rc",
         velza::testing::FakeRenderer::volume_change_body(5, std::nullopt),
         "0",
         200,
         {"volume 35", "muted", "unmuted"}},
        // A RenderingControl event naming a transport state moves nothing of the cast.
        {"uuid:rc",
         notify_body("STOPPED", "Play", R"(<Volume channel="Master" val="40"/>)"),
         "2",
         200,
         {"volume 35", "muted", "unmuted", "volume 40"}},
        // An AVTransport event with a Volume in it tells the transport alone.
        {"uuid:av",
         notify_body("PLAYING", "Pause", R"(<Volume channel="Master" val="90"/>)"),
         "0",
         200,
         {"volume 35", "muted", "unmuted", "volume 40", "Playing"}},
        {"uuid:gone",
         level_and_mute,
         "0",
         404,
         {"volume 35", "muted", "unmuted", "volume 40", "Playing"}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // The route takes the body as renderers send it, escaped inside LastChange.
        auto a = notify(cast, s.sid, s.body, s.seq);
        EXPECT_EQ(a.status, s.status);
        EXPECT_EQ(cast.screen->calls(), s.calls);
    }
    // The result only has to hold a value, meaning the entry exists. The STOPPED sent under this
    // SID in the fourth step did not end that subscription.
    EXPECT_TRUE(cast.record->stop_ends_cast("rc")) << "the RenderingControl's is still held";

    // Unsubscribed, its events are refused as any other stranger's.
    ASSERT_TRUE(cast.record->unsubscribe("rc"));
    EXPECT_EQ(notify(cast, "uuid:rc", level_and_mute, "3").status, 404);
    // The unsubscription went to the RenderingControl's own event URL and not to the transport's.
    EXPECT_EQ(events.requests().back().target, "/rc");
}

TEST_F(CallbackTest, FirstPlayingSetsTheFlagSoStoppedEnds) {
    Cast cast(file, subs);
    cast.record->av_transport_event_url =
        "http://127.0.0.1:1/unreachable";  // the unsubscription fails
    cast.record->add_subscription_state("xyz");
    EXPECT_EQ(notify(cast, "uuid:xyz", notify_body("PLAYING")).status, 200);
    auto a = notify(cast, "uuid:xyz", notify_body("STOPPED"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    // The cast ends in the usual way although the renderer could not be told; a failed
    // unsubscription must not keep the screen from hearing Fini.
    EXPECT_EQ(cast.screen->calls(), (std::vector<std::string>{"Playing", "Stopped", "Fini"}));
}

// The desktop moves on to the next cast from playback_ended, which runs on the notification's own
// request thread: stopping the server from there must neither hang nor fail.
struct StoppingScreen : RecordingScreen {
    // Weak, so that the screen does not keep the server alive.
    std::weak_ptr<MediaServer> srv;
    void playback_ended() override {
        // The call is recorded first, so Fini is in the list even though the next step stops the
        // server that is still handling this notification.
        RecordingScreen::playback_ended();
        if (auto s = srv.lock()) {
            s->stop();
        }
    }
};

TEST_F(CallbackTest, FiniMayStopTheServer) {
    auto screen = std::make_shared<StoppingScreen>();
    Cast cast(file, subs, "video/mp4", true, false, screen);
    // The server comes into being with the cast, so the screen can be given it only afterwards,
    // and before the first event is sent.
    screen->srv = cast.srv;
    cast.record->av_transport_event_url = renderer.base_url() + "/event";
    cast.record->add_subscription_state("abc");
    // Lets the very first STOPPED end the cast with no PLAYING before it, which is why the screen
    // sees only Stopped and Fini.
    cast.record->let_stop_end_cast("abc");
    (void)notify(cast, "uuid:abc", notify_body("STOPPED"));
    // serve returns on another thread, so the test polls for it. The deadline turns a deadlock
    // between stop and its own request thread into a failed check instead of a test that hangs.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!cast.returned && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    // The result is read only after this, as it means nothing before serve has returned.
    ASSERT_TRUE(cast.returned);
    EXPECT_TRUE(cast.result);
    EXPECT_EQ(screen->calls(), (std::vector<std::string>{"Stopped", "Fini"}));
    EXPECT_FALSE(RawConn(cast.port).ok());
}

TEST_F(CallbackTest, RefusedNotifications) {
    Cast cast(file, subs);
    cast.record->add_subscription_state("abc");
    struct Case {
        std::string name, sid, body;
    };
    // A valid event followed by 1 MiB of spaces. Its start would be accepted as PLAYING, so only
    // the size can be the reason for refusing it.
    const std::string huge = notify_body("PLAYING") + std::string(1 << 20, ' ');
    // The empty and the blank SID differ: the first leaves the header out, the second sends it
    // with nothing but a space. "uuid:" alone has the prefix and no id. The last two rows have the
    // right SID, so there the body is what gets them refused.
    const Case cases[] = {
        {"no SID", "", notify_body("PLAYING")},
        {"empty SID", " ", notify_body("PLAYING")},
        {"unknown ID", "uuid:other", notify_body("PLAYING")},
        {"only uuid:", "uuid:", notify_body("PLAYING")},
        {"not XML", "uuid:abc", "this is not a notification"},
        {"over 1 MiB", "uuid:abc", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = notify(cast, c.sid, c.body);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "404 page not found\n");
    }
    EXPECT_TRUE(cast.screen->calls().empty());
    // None of them touched the state: the first STOPPED is still the renderer's own.
    auto a = notify(cast, "uuid:abc", notify_body("STOPPED"));
    // Had one of the PLAYING events counted, this STOPPED would end the cast and the body would be
    // empty; "OK\n" shows that the state is still the first one.
    EXPECT_EQ(a.body, "OK\n");
}

TEST_F(CallbackTest, ChunkedOversizedBodyIsRefused) {
    Cast cast(file, subs);
    cast.record->add_subscription_state("abc");
    RawConn c(cast.port);
    // Written by hand to get chunked framing. No length is announced, so the server cannot refuse
    // by a header and has to find the limit while it reads.
    ASSERT_TRUE(
        c.send("NOTIFY /cbk HTTP/1.1\r\nHost: x\r\nSID: uuid:abc\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
    const std::string body = notify_body("PLAYING") + std::string((1 << 20) + 10, ' ');
    char size[32];
    // A chunk begins with its size in hex and a line break. Even a 64-bit size takes 16 digits, so
    // with the break and the closing zero 19 characters fit into the 32.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    (void)c.send(std::string(size) + body + "\r\n0\r\n\r\n");
    std::string raw;
    (void)c.read_to_close(raw, 5s);
    auto a = velza::testing::parse_answer(raw, false);
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(cast.screen->calls().empty());
    // The default of true makes a lost subscription fail this check as well: it passes only if the
    // entry is still held and no PLAYING has been counted for it.
    EXPECT_EQ(cast.record->stop_ends_cast("abc").value_or(true), false);
}

}  // namespace
}  // namespace velza::httphandlers
