// What a cast makes of the renderer's list of what it plays (GetProtocolInfo, asked of the fake
// renderer while the cast is prepared): the container a transcoded video is written in, the
// type on the wire (Content-Type, contentFeatures) and in the metadata (the DIDL protocolInfo),
// and the note, before the renderer is asked to play, when the list lacks the media's type. The
// transcoded bodies come from the real ffmpeg.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/url.h"
#include "cast/request.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/sink_protocols.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/raw_http.h"
#include "tests/support/tmux_screen.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::TempDir;

// The transcoded answer's features: no profile, not seekable, converted.
const std::string kTranscodedFeatures =
    "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The observer's notices in order, the note as "note: <type>" (with " (video)" when it is one).
class NoteObserver : public CastObserver {
  public:
    void show_status(const std::string& status) override { add(status); }
    void cast_ended(EndReason why) override {
        std::lock_guard lk(mu_);
        end_ = why;
    }
    void show_unlisted_type(const std::string& type, bool transcodable) override {
        add("note: " + type + (transcodable ? " (video)" : ""));
    }
    void show_transcode_choice(const std::string& text) override {
        std::lock_guard lk(mu_);
        choices_.push_back(text);
    }
    std::vector<std::string> heard() const {
        std::lock_guard lk(mu_);
        return heard_;
    }
    std::vector<std::string> choices() const {
        std::lock_guard lk(mu_);
        return choices_;
    }
    std::optional<EndReason> end() const {
        std::lock_guard lk(mu_);
        return end_;
    }

  private:
    void add(const std::string& s) {
        std::lock_guard lk(mu_);
        heard_.push_back(s);
    }
    mutable std::mutex mu_;
    std::vector<std::string> heard_;    // guarded by mu_
    std::vector<std::string> choices_;  // guarded by mu_
    std::optional<EndReason> end_;      // guarded by mu_
};

// A renderer with AVTransport and RenderingControl only: nothing to ask what it plays.
const std::string kNoConnectionManager =
    R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>Plain TV</friendlyName><UDN>uuid:plain</UDN><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<controlURL>/AVTransport/control</controlURL>"
    "<eventSubURL>/AVTransport/event</eventSubURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
    "<controlURL>/RenderingControl/control</controlURL></service>"
    "</serviceList></device></root>";

class SessionMediaPlan : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // Matroska, so that the announced type of a transcoded cast is plainly not the source's.
        const std::string clip = dir_->path() + "/clip.mkv";
        clip_ = velza::testing::make_clip(clip, 2) ? clip : "";
        // An ID3 tag and no frames: sniffed as MP3, never transcoded.
        tone_ =
            dir_->write("tone.mp3", std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(300, 'a'));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the clip"; }

    std::shared_ptr<CastSession> start(FakeRenderer& renderer, const std::string& media,
                                       bool transcode) {
        auto s = CastSession::prepare(CastRequest{
            .media = LocalFile{media},
            .subtitles = {},
            .transcode = transcode,
            .renderer = {.description_url = renderer.description_url(), .services = {}}});
        EXPECT_TRUE(s.has_value()) << s.error().message();
        if (!s) {
            return nullptr;
        }
        auto st = (*s)->start(observer_);
        EXPECT_TRUE(st.has_value()) << st.error().message();
        return st ? *s : nullptr;
    }

    // The media route's answer to a renderer's HEAD (what it reads before it plays).
    static velza::testing::RawAnswer head(const CastSession& s) {
        auto url = parse_url(s.media_url());
        EXPECT_TRUE(url.has_value());
        return velza::testing::request(std::stoi(url->port()), "HEAD", url->escaped_path(),
                                       {"getcontentFeatures.dlna.org: 1"});
    }

    // A GET of the media URL (with `query`), read to its end: the clip is short.
    static velza::testing::RawAnswer get(const CastSession& s, const std::string& query = "") {
        auto url = parse_url(s.media_url());
        EXPECT_TRUE(url.has_value());
        velza::testing::RawConn conn(std::stoi(url->port()));
        EXPECT_TRUE(conn.send("GET " + url->escaped_path() + query +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(conn.read_to_close(got, 20s));
        return velza::testing::parse_answer(got, false);
    }

    // Waits for the renderer's first report to come back through the session: every notice the
    // session gave before it (the note) has been delivered by then.
    void wait_for_report(const CastSession& s) {
        (void)FakeRenderer::notify(s.callback_url(), "uuid:fake-sid-1",
                                   FakeRenderer::last_change_body("PLAYING"), 0);
        ASSERT_TRUE(eventually(
            [&] {
                auto h = observer_->heard();
                return std::find(h.begin(), h.end(), "Playing") != h.end();
            },
            10s));
    }

    static TempDir* dir_;
    static std::string clip_;
    static std::string tone_;
    std::shared_ptr<NoteObserver> observer_ = std::make_shared<NoteObserver>();
};

TempDir* SessionMediaPlan::dir_ = nullptr;
std::string SessionMediaPlan::clip_;
std::string SessionMediaPlan::tone_;

TEST_F(SessionMediaPlan, TheRenderersListDecidesTheTypeAndTheNote) {
    const auto sink = [](std::string list) {
        return [list](FakeRenderer& r) { r.set_sink_protocols(list); };
    };
    struct Case {
        const char* name;
        std::function<void(FakeRenderer&)> renderer;
        bool tone;  // the MP3 instead of the video
        bool transcode;
        std::string type;      // Content-Type, and the type in the protocolInfo
        std::string features;  // contentFeatures, and the rest of the protocolInfo
        std::vector<std::string> heard;
        std::size_t asked = 1;  // GetProtocolInfo requests
    };
    const std::string matroska =
        "DLNA.ORG_PN=MATROSKA;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" +
        std::string("01700000000000000000000000000000");
    const std::vector<Case> cases = {
        {"MPEG-TS and no FLV: MPEG-TS",
         sink("http-get:*:video/mp4:*,http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO"),
         false,
         true,
         "video/mpeg",
         kTranscodedFeatures,
         {"Playing"}},
        {"the list's own name of MPEG-TS",
         sink("http-get:*:video/vnd.dlna.mpeg-tts:*,http-get:*:video/mpeg:*"),
         false,
         true,
         "video/vnd.dlna.mpeg-tts",
         kTranscodedFeatures,
         {"Playing"}},
        {"video/mp2t",
         sink("http-get:*:video/mp2t:*"),
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"}},
        {"FLV as well: the list's MPEG-TS",
         sink("http-get:*:video/mpeg:*,http-get:*:video/x-flv:*"),
         false,
         true,
         "video/mpeg",
         kTranscodedFeatures,
         {"Playing"}},
        {"FLV and no MPEG-TS: FLV",
         sink("http-get:*:video/mp4:*,http-get:*:video/x-flv:*"),
         false,
         true,
         "video/x-flv",
         kTranscodedFeatures,
         {"Playing"}},
        {"neither: MPEG-TS, which most televisions take",
         sink("http-get:*:video/mp4:*"),
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"}},
        {"an empty list: MPEG-TS",
         sink(""),
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"}},
        {"no ConnectionManager: MPEG-TS, nothing asked",
         [](FakeRenderer& r) { r.set_description(kNoConnectionManager); },
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"},
         0},
        {"a fault: MPEG-TS",
         [](FakeRenderer& r) {
             r.set_sink_protocols("http-get:*:video/mpeg:*");
             r.on("GetProtocolInfo", {FakeRenderer::upnp_fault(401, "Invalid Action")});
         },
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"}},
        {"no answer within the bound: MPEG-TS",
         [](FakeRenderer& r) {
             r.set_sink_protocols("http-get:*:video/mpeg:*");
             FixtureReply late;
             late.delay = soapcalls::kSinkProtocolsTimeout + 2s;
             r.on("GetProtocolInfo", {late});
         },
         false,
         true,
         "video/mp2t",
         kTranscodedFeatures,
         {"Playing"}},
        {"not transcoded, not listed: the note first, and the cast goes on",
         sink("http-get:*:video/mp4:*,http-get:*:video/mpeg:*"),
         false,
         false,
         "video/x-matroska",
         matroska,
         {"note: video/x-matroska (video)", "Playing"}},
        {"not transcoded, listed under another spelling: no note",
         sink("http-get:*:video/x-mkv:*"),
         false,
         false,
         "video/x-matroska",
         matroska,
         {"Playing"}},
        {"not transcoded, every type taken: no note",
         sink("http-get:*:*:*"),
         false,
         false,
         "video/x-matroska",
         matroska,
         {"Playing"}},
        {"not transcoded, an unknown list: no note",
         sink(""),
         false,
         false,
         "video/x-matroska",
         matroska,
         {"Playing"}},
        {"not transcoded, a fault: no note",
         [](FakeRenderer& r) {
             r.set_sink_protocols("http-get:*:video/mp4:*");
             r.on("GetProtocolInfo", {FakeRenderer::upnp_fault(401, "Invalid Action")});
         },
         false,
         false,
         "video/x-matroska",
         matroska,
         {"Playing"}},
        // Audio is never transcoded, so it is served as the file it is, ranges and all.
        {"audio with -tc, not listed: a note without the hint",
         sink("http-get:*:video/mpeg:*"),
         true,
         true,
         "audio/mpeg",
         "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
         "01700000000000000000000000000000",
         {"note: audio/mpeg", "Playing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        c.renderer(renderer);
        observer_ = std::make_shared<NoteObserver>();
        auto s = start(renderer, c.tone ? tone_ : clip_, c.transcode);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->record()->media_type, c.type);
        EXPECT_EQ(renderer.requests("GetProtocolInfo").size(), c.asked);

        auto a = head(*s);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), c.type);
        EXPECT_EQ(a.header("contentFeatures.dlna.org"), c.features);

        auto set_uri = renderer.requests("SetAVTransportURI");
        ASSERT_EQ(set_uri.size(), 1u);
        const std::string res = "&lt;res protocolInfo=\"http-get:*:" + c.type + ":" + c.features;
        EXPECT_NE(set_uri[0].body.find(res), std::string::npos) << set_uri[0].body;

        wait_for_report(*s);
        EXPECT_EQ(observer_->heard(), c.heard);
        (void)s->stop();
    }
}

// The body really is the container announced: MPEG-TS packets (188 bytes, each opening with
// the sync byte 0x47) when the list takes MPEG-TS and not FLV, an FLV header otherwise; and a
// transcoded seek (`?start=N`) restarts ffmpeg in the same container.
TEST_F(SessionMediaPlan, TheTranscodedBodyIsTheAnnouncedContainer) {
    const auto mpeg_ts = [](const std::string& b) {
        if (b.size() < 4 * 188) {
            return false;
        }
        for (std::size_t at = 0; at < 4 * 188; at += 188) {
            if (static_cast<unsigned char>(b[at]) != 0x47) {
                return false;
            }
        }
        return true;
    };
    const auto flv = [](const std::string& b) { return b.starts_with("FLV"); };
    struct Case {
        const char* name;
        std::string sink;
        std::string type;
        std::function<bool(const std::string&)> looks_right;
    };
    const std::vector<Case> cases = {
        {"MPEG-TS", "http-get:*:video/mpeg:*", "video/mpeg", mpeg_ts},
        {"FLV", "http-get:*:video/mp4:*,http-get:*:video/x-flv:*", "video/x-flv", flv},
    };
    // A key frame every 2 s: the copied video of a seek starts on one.
    const std::string clip = dir_->path() + "/gop.mkv";
    ASSERT_TRUE(velza::testing::make_coded_clip(clip, velza::testing::ClipKind::H264Aac, 4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.set_sink_protocols(c.sink);
        auto s = start(renderer, clip, true);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->record()->media_type, c.type);
        auto a = get(*s);
        EXPECT_EQ(a.header("Content-Type"), c.type);
        EXPECT_TRUE(c.looks_right(a.body)) << a.body.size() << " bytes: " << a.body.substr(0, 16);

        // A seek hands the renderer the stream from further in, in the same container.
        ASSERT_TRUE(s->seek_to(2s).has_value());
        auto set_uri = renderer.requests("SetAVTransportURI");
        ASSERT_EQ(set_uri.size(), 2u);
        EXPECT_NE(set_uri[1].body.find("?start=2"), std::string::npos) << set_uri[1].body;
        EXPECT_NE(set_uri[1].body.find("protocolInfo=\"http-get:*:" + c.type + ":"),
                  std::string::npos)
            << set_uri[1].body;
        auto later = get(*s, "?start=2");
        EXPECT_EQ(later.header("Content-Type"), c.type);
        EXPECT_TRUE(c.looks_right(later.body)) << later.body.size() << " bytes";
        // Started two seconds in: shorter than the whole clip.
        EXPECT_LT(later.body.size(), a.body.size());
        (void)s->stop();
    }
}

// An audio file of a type the renderer does not list is converted to one it does, asked or not,
// and its seek restarts ffmpeg further in, as a transcoded video's does.
TEST_F(SessionMediaPlan, AnUnlistedAudioFileIsConvertedToWhatTheRendererTakes) {
    const std::string flac = dir_->path() + "/tone.flac";
    ASSERT_TRUE(velza::testing::make_coded_clip(flac, velza::testing::ClipKind::Flac, 4));
    FakeRenderer renderer;
    renderer.set_sink_protocols("http-get:*:audio/mpeg:*,http-get:*:video/mp4:*");
    auto s = start(renderer, flac, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->record()->media_type, "audio/mpeg");
    EXPECT_TRUE(s->record()->transcode);
    EXPECT_TRUE(eventually(
        [&] { return observer_->choices() == std::vector<std::string>{"converting FLAC to MP3"}; },
        5s));
    auto whole = get(*s);
    EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
    // MP3 frames (an ID3 tag first, or the frame sync).
    ASSERT_GE(whole.body.size(), 4u);
    EXPECT_TRUE(whole.body.starts_with("ID3") ||
                (static_cast<unsigned char>(whole.body[0]) == 0xFF &&
                 (static_cast<unsigned char>(whole.body[1]) & 0xE0) == 0xE0));
    auto later = get(*s, "?start=3");
    EXPECT_LT(later.body.size(), whole.body.size() / 2) << "a quarter of it is left";
    EXPECT_GT(later.body.size(), 0u);
    (void)s->stop();
}

// ffmpeg that gives up on the media mid-stream: the user reads which file and why, the renderer
// is told to stop, the cast ends as failed, and no ffmpeg is left behind.
TEST_F(SessionMediaPlan, AStreamFfmpegDiesOnEndsTheCastWithItsReason) {
    TempDir bin;
    const std::string script = bin.write(
        "ffmpeg",
        "#!/bin/sh\nprintf 'GGGGGGGGGGGGGGGGGGGGGG'\n"
        "echo 'Error while decoding stream #0:0: Invalid data found when processing input' >&2\n"
        "exit 1\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    // The stand-in first; the real ffprobe still reads the clip.
    ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
    FakeRenderer renderer;
    renderer.set_sink_protocols("http-get:*:video/mpeg:*");
    auto s = start(renderer, clip_, true);
    ASSERT_TRUE(s);
    const std::size_t stops = renderer.requests("Stop").size();
    (void)get(*s);  // the renderer's fetch
    const std::string why = "transcoding " + clip_ +
                            ": ffmpeg exit status 1: Error while decoding stream #0:0: Invalid "
                            "data found when processing input";
    EXPECT_TRUE(eventually([&] { return observer_->end() == EndReason::MediaFailed; }, 10s));
    EXPECT_TRUE(eventually([&] { return renderer.requests("Stop").size() > stops; }, 10s));
    auto choices = observer_->choices();
    ASSERT_FALSE(choices.empty());
    EXPECT_EQ(choices.back(), why);
    ASSERT_TRUE(s->lost_contact_error());
    EXPECT_EQ(s->lost_contact_error()->message(), why);
    ::setenv("PATH", saved.c_str(), 1);
    const auto left = velza::testing::shell("pgrep -P " + std::to_string(::getpid()) + " ffmpeg");
    EXPECT_EQ(left.out, "") << "no ffmpeg of ours is left";
}

}  // namespace
}  // namespace velza::cast
