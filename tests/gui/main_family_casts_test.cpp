// Desktop casts (offscreen, the real cast session and media server) to fakes of television
// families (tests/support/family_renderers.h): what each family's profile makes the window's cast
// send, and that the set then plays it as it would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>

#include "base/process.h"
#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "soapcalls/description.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/family_renderers.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"

namespace velza::gui {
namespace {

using testing::wait_until;
using velza::testing::current_uri_of;
using velza::testing::FakeRenderer;
using velza::testing::metadata_of;
using velza::testing::RecordedRequest;
using velza::testing::TempDir;

// Drives the real window against a fake television and judges the cast by what reaches the wire. A
// test picks the fake with choose, sets the file and options, calls play_action, then takes the
// recorded SetAVTransportURI from set_uri_then_play. It checks the metadata in that request and
// fetches the media URL from it as the set would, while the cast is still running.
class FamilyCastView : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        tab = built.tab;
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
    }

    // As a click in the list does once the description is read.
    void choose(const FakeRenderer& r, const std::string& name) {
        auto services = soapcalls::fetch_renderer_services(r.description_url());
        // A failed ASSERT leaves only this helper: the calling test carries on, with no renderer
        // adopted.
        ASSERT_TRUE(services) << services.error().message();
        adopt_renderer(tab->devices, DeviceChoice{.name = name, .addr = r.description_url()},
                       *services);
        QApplication::processEvents();
    }

    // The cast's SetAVTransportURI, once the Play after it came.
    static RecordedRequest set_uri_then_play(const FakeRenderer& tv) {
        // Play follows SetAVTransportURI, so once a Play is recorded the request wanted here is
        // too. A timeout is a non-fatal failure and the code below still runs.
        EXPECT_TRUE(wait_until([&] { return !tv.requests("Play").empty(); }, 30000));
        auto sets = tv.requests("SetAVTransportURI");
        // With nothing recorded, front() would be undefined, so an empty request goes back and the
        // caller's checks on its body fail instead.
        return sets.empty() ? RecordedRequest{} : sets.front();
    }

    TempDir media;
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
};

TEST_F(FamilyCastView, ASamsungGetsItsSubtitlesThroughTheCaptionInfoAnswer) {
    const std::string clip = media.write("movie.mp4", velza::testing::kMp4);
    const std::string subs = media.write("mine.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    FakeRenderer tv("Samsung");
    velza::testing::make_caption_header_tv(tv);
    choose(tv, "[TV]Samsung LED40");
    media_chosen(*s, clip);
    tab->custom_subs->setChecked(true);
    subs_chosen(*s, subs);
    play_action(*s);
    const RecordedRequest set = set_uri_then_play(tv);
    const std::string didl = metadata_of(set.body);
    // The subtitles must be announced by the sec:CaptionInfo element alone, with no text/srt
    // anywhere in the metadata.
    EXPECT_EQ(didl.find("text/srt"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<sec:CaptionInfo sec:type=\"srt\">"), std::string::npos) << didl;
    EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << "the first offer is taken";

    const auto shown = velza::testing::fetch_like_samsung(current_uri_of(set.body));
    EXPECT_EQ(shown.status, 200);
    EXPECT_TRUE(shown.caption_url.ends_with(".srt")) << shown.caption_url;
    // "hello" is the cue written to mine.srt above, so finding it shows that the chosen file
    // itself was served.
    EXPECT_NE(shown.subtitles.find("hello"), std::string::npos) << shown.subtitles;
    tab->custom_subs->setChecked(false);
}

TEST_F(FamilyCastView, AnMpegTsOnlySetSeeksTheTranscodeByTimeSeekRange) {
    if (!find_executable("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    const std::string clip = media.path() + "/clip.mp4";
    // The length matters below: 2 seconds lies inside this 4 second clip, 1 minute lies beyond it.
    ASSERT_TRUE(velza::testing::make_clip(clip, 4));
    FakeRenderer tv("LG");
    velza::testing::make_time_seek_tv(tv);
    choose(tv, "[LG] webOS TV UJ6300");
    tab->transcode->setChecked(true);
    media_chosen(*s, clip);
    play_action(*s);
    const RecordedRequest set = set_uri_then_play(tv);
    const std::string didl = metadata_of(set.body);
    // The source is an MP4, yet video/mpeg is offered. In OP=10 the first digit allows seeking by
    // time and the second rules out byte ranges; CI=1 marks converted content.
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
    // A well-formed start past the end gives 416, while "soon", which is no time at all, gives
    // 400.
    EXPECT_EQ(velza::testing::fetch_with_time_seek(uri, "npt=0:01:00-").status, 416);
    EXPECT_EQ(velza::testing::fetch_with_time_seek(uri, "npt=soon-").status, 400);
    // Stopping comes after the last fetch, as the URL belongs to this cast; TearDown then calls
    // stop_action a second time.
    stop_action(*s);
    tab->transcode->setChecked(false);
}

}  // namespace
}  // namespace velza::gui
