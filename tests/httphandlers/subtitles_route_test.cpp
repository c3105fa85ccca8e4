// The subtitles route as a renderer fetches it over real HTTP: UTF-8 SRT whatever the file's
// charset or format, text made for the cast, a file that appears or changes, and files refused.

#include <gtest/gtest.h>

#include "httphandlers/subtitles_feed.h"
#include "tests/support/http_fixture.h"
#include "tests/support/served_cast.h"
#include "tests/support/subtitle_files.h"

namespace velza::httphandlers {
namespace {

using velza::testing::kRussianSrt;
using velza::testing::ServedCast;
using velza::testing::TempDir;

// Casts a placeholder media file together with subtitles and requests /subs.srt from the running
// server, checking status, headers and exact bytes. Each request sees the subtitles as they are at
// that moment, so a test can rewrite the file or replace the text between two requests on one
// cast. The media answer is checked as well: its CaptionInfo.sec header has to agree with whether
// /subs.srt has something to serve.
TEST(SubtitlesRoute, FilesInAnyCharsetAndFormatArriveAsUtf8Srt) {
    TempDir dir;
    const std::string media = dir.write("clip.mp4", "not looked at");
    struct Case {
        std::string name;
        std::string charset;
        std::string want;
    };
    // WebVTT may leave out the hours and uses a dot before the milliseconds. The expected SRT
    // gains a cue number, "00:" for the hours, a comma and a closing blank line.
    const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:03.000\nПривет\n";
    const Case cases[] = {
        {"ru.srt", "WINDOWS-1251", kRussianSrt},
        {"ru16.srt", "UTF-16", kRussianSrt},  // iconv's UTF-16 writes a BOM
        {"ru.vtt", "UTF-8", "1\n00:00:01,000 --> 00:00:03,000\nПривет\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        ASSERT_TRUE(velza::testing::write_in_charset(
            path, c.name.ends_with(".vtt") ? vtt : kRussianSrt, c.charset, /*crlf=*/true));
        ServedCast cast(media, path);
        // HEAD must give the same headers as GET, with the length of the converted text, but no
        // body.
        for (const std::string method : {"GET", "HEAD"}) {
            auto a = cast.get(method, "/subs.srt", {"getcontentFeatures.dlna.org: 1"});
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.header("Content-Type"), "text/srt; charset=utf-8");
            EXPECT_EQ(a.header("transferMode.dlna.org"), "Interactive");
            // Only the first 13 characters are compared, so the second OP digit and the flags are
            // left open. A missing header becomes "" and fails the comparison.
            EXPECT_EQ(a.header("contentFeatures.dlna.org").value_or("").substr(0, 13),
                      "DLNA.ORG_OP=0");
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.want.size()));
            EXPECT_EQ(a.body, method == "GET" ? c.want : "");
        }
        // Ranges reach the converted bytes, not the file's.
        auto part = cast.get("GET", "/subs.srt", {"Range: bytes=2-13"});
        EXPECT_EQ(part.status, 206);
        // Both ends of a byte range are included: 2-13 is 13 - 2 + 1 = 12 bytes.
        EXPECT_EQ(part.body, c.want.substr(2, 12));
    }
}

TEST(SubtitlesRoute, AFileThatAppearsOrChangesIsConvertedAgain) {
    TempDir dir;
    const std::string media = dir.write("clip.mp4", "x");
    const std::string path = dir.path() + "/late.srt";
    // The cast starts before late.srt exists and stays up throughout, so every change below must
    // be noticed without a restart.
    ServedCast cast(media, path);
    EXPECT_EQ(cast.get("GET", "/subs.srt").status, 404);
    EXPECT_FALSE(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"));
    (void)dir.write("late.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nFirst\r\n");
    // CRLF in the file arrives as plain LF.
    EXPECT_EQ(cast.get("GET", "/subs.srt").body, "1\n00:00:01,000 --> 00:00:02,000\nFirst\n");
    EXPECT_TRUE(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"));
    (void)dir.write("late.srt", "1\n00:00:01,000 --> 00:00:02,000\nSecond, longer\n");
    // The new text also differs in length, so the versions differ even if both writes share a
    // timestamp.
    EXPECT_EQ(cast.get("GET", "/subs.srt").body,
              "1\n00:00:01,000 --> 00:00:02,000\nSecond, longer\n");
    // Replaced by something that holds no cue: nothing is served, and Samsung is told of none.
    (void)dir.write("late.srt", "no cues at all in here");
    EXPECT_EQ(cast.get("GET", "/subs.srt").status, 404);
    EXPECT_FALSE(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"));
}

TEST(SubtitlesRoute, TextMadeForTheCastAndItsReplacement) {
    TempDir dir;
    const std::string media = dir.write("clip.mp4", "x");
    auto feed = SubtitlesFeed::from_text("1\n00:00:01,000 --> 00:00:02,000\nStart\n\n");
    // not-used.srt is never written, so the text served can only come from the feed.
    ServedCast cast(media, dir.path() + "/not-used.srt", "video/mp4", true, false, nullptr,
                    "media%20file.mp4", feed);
    EXPECT_EQ(cast.get("GET", "/subs.srt").body, "1\n00:00:01,000 --> 00:00:02,000\nStart\n\n");
    EXPECT_EQ(
        cast.get("GET", "/media%20file.mp4", {"getCaptionInfo.sec: 1"}).header("CaptionInfo.sec"),
        "http://127.0.0.1:1/subs.srt");
    // The test still holds the feed it gave the cast, so replacing its text changes what the
    // running server answers.
    feed->replace(
        "1\n00:00:01,000 --> 00:00:02,000\nStart\n\n2\n00:09:00,000 --> "
        "00:09:01,000\nLater\n\n");
    EXPECT_NE(cast.get("GET", "/subs.srt").body.find("Later"), std::string::npos);
}

}  // namespace
}  // namespace velza::httphandlers
