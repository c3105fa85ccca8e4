// Terminal casts of the real program to fakes of television families (tests/support/
// family_renderers.h) on loopback: what each family's profile makes Velza send, and that the set
// then plays it as it would. No root needed; the transcoded one needs ffmpeg.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/process.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/family_renderers.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::cmd::testing::text_between;
using velza::testing::current_uri_of;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::metadata_of;
using velza::testing::RecordedRequest;
using velza::testing::shell_quote;
using velza::testing::TempDir;
using velza::testing::TmuxScreen;

class FamilyCast : public ::testing::Test {
  protected:
    std::unique_ptr<TmuxScreen> start(const FakeRenderer& tv, const std::string& args) {
        auto t = std::make_unique<TmuxScreen>(shell_quote(velza::cmd::testing::velza_path()) + " " +
                                                  args + " -t " + shell_quote(tv.description_url()),
                                              dir_.path());
        EXPECT_TRUE(t->started());
        return t;
    }

    // The cast's SetAVTransportURI, once the Play after it came.
    static RecordedRequest set_uri_then_play(const FakeRenderer& tv, const TmuxScreen& t) {
        const bool played = eventually([&] { return !tv.requests("Play").empty(); }, 30s);
        EXPECT_TRUE(played) << t.dump();
        auto sets = tv.requests("SetAVTransportURI");
        return sets.empty() ? RecordedRequest{} : sets.front();
    }

    static void escape_and_expect_exit_zero(const TmuxScreen& t) {
        t.keys("Escape");
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 20s)) << t.dump();
        EXPECT_EQ(t.status(), 0);
    }

    TempDir dir_;
};

// A Samsung set of 2013 shows subtitles only through the CaptionInfo.sec answer and refuses
// metadata that holds a text/srt res: its profile sends none, so the first offer plays, and the
// media answer names the subtitles, which the set then fetches.
TEST_F(FamilyCast, ASamsungGetsItsSubtitlesThroughTheCaptionInfoAnswer) {
    dir_.write("movie.mp4", velza::testing::kMp4);
    dir_.write("movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    FakeRenderer tv("Samsung");
    velza::testing::make_caption_header_tv(tv);
    auto t = start(tv, "-v movie.mp4 -s movie.srt");
    const RecordedRequest set = set_uri_then_play(tv, *t);
    const std::string didl = metadata_of(set.body);
    EXPECT_EQ(didl.find("text/srt"), std::string::npos) << didl;
    const std::string subs_url = text_between(didl, "<sec:CaptionInfo sec:type=\"srt\">", "<");
    EXPECT_TRUE(subs_url.ends_with(".srt")) << didl;
    EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << "the first offer is taken";

    const auto shown = velza::testing::fetch_like_samsung(current_uri_of(set.body));
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.caption_url, subs_url);
    EXPECT_NE(shown.subtitles.find("hello"), std::string::npos) << shown.subtitles;
    escape_and_expect_exit_zero(*t);
}

// A set that lists MPEG-TS only and seeks a live transcode from its remote by TimeSeekRange: the
// transcode is announced with time seeks (DLNA.ORG_OP=10), a seek starts ffmpeg there and the
// answer says so; a seek past the end is 416, one it cannot read 400.
TEST_F(FamilyCast, AnMpegTsOnlySetSeeksTheTranscodeByTimeSeekRange) {
    if (!velza::find_executable("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    ASSERT_TRUE(velza::testing::make_clip(dir_.path() + "/clip.mp4", 4));
    FakeRenderer tv("LG");
    velza::testing::make_time_seek_tv(tv);
    auto t = start(tv, "-v clip.mp4 -tc");
    const RecordedRequest set = set_uri_then_play(tv, *t);
    const std::string didl = metadata_of(set.body);
    EXPECT_NE(didl.find("protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=10;DLNA.ORG_CI=1"),
              std::string::npos)
        << didl;

    const std::string uri = current_uri_of(set.body);
    const auto at2 = velza::testing::fetch_with_time_seek(uri, "npt=2-");
    EXPECT_EQ(at2.status, 200);
    EXPECT_EQ(at2.time_seek_range, "npt=2-");
    EXPECT_TRUE(at2.content_features.starts_with("DLNA.ORG_OP=10;DLNA.ORG_CI=1"))
        << at2.content_features;
    EXPECT_TRUE(at2.mpeg_ts);
    EXPECT_EQ(velza::testing::fetch_with_time_seek(uri, "npt=0:01:00-").status, 416);
    EXPECT_EQ(velza::testing::fetch_with_time_seek(uri, "npt=soon-").status, 400);
    escape_and_expect_exit_zero(*t);
}

}  // namespace
