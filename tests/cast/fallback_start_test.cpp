// The start's fallback ladder against fake renderers of the families that refuse some offers
// (tests/support/refusing_renderers.h): the offers on the wire, the steps the observer hears,
// the offer kept for the renderer and the next cast that starts with it; a remembered offer
// that fails, a fault no offer cures, and the ladder's time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "cast/offer_ladder.h"
#include "cast/remembered_offers.h"
#include "cast/request.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/refusing_renderers.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::Judgement;
using velza::testing::RecordedRequest;
using velza::testing::RefusingFamily;
using velza::testing::TempDir;

// The steps a cast told. They come on the observer's thread, in order with the cast's end: once
// the end is heard, every step told before it has been heard too.
class StepObserver : public CastObserver {
  public:
    void show_status(const std::string&) override {}
    void cast_ended(EndReason) override {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    void show_offer_step(const std::string& text) override {
        std::lock_guard lk(mu_);
        steps_.push_back(text);
    }
    // The steps told before the end, once it is heard; nothing when it is not, within `limit`.
    std::optional<std::vector<std::string>> steps_to_the_end(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, limit, [this] { return ended_; })) {
            return std::nullopt;
        }
        return steps_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> steps_;  // guarded by mu_
    bool ended_ = false;              // guarded by mu_
};

// A SetAVTransportURI body with the server's address taken out: each cast listens anew.
std::string without_hosts(const std::string& body) {
    return std::regex_replace(body, std::regex("http://[^/]+/"), "http://server/");
}

class FallbackStart : public ::testing::Test {
  protected:
    // One cast of `media` to `renderer`, started and stopped; the steps it told and its start's
    // result.
    struct Cast {
        Status started;
        std::vector<std::string> steps;
        std::vector<RecordedRequest> set_uris;
    };
    Cast cast(FakeRenderer& renderer, const std::string& media,
              const std::optional<CastTiming>& timing = std::nullopt) {
        renderer.clear();
        auto s = CastSession::prepare(CastRequest{
            .media = LocalFile{media},
            .subtitles = dir_.path() + "/none.srt",
            .transcode = false,
            .renderer = {.description_url = renderer.description_url(), .services = std::nullopt},
        });
        EXPECT_TRUE(s.has_value()) << s.error().message();
        if (!s) {
            return {};
        }
        (*s)->remember_offers_in(offers_file());
        if (timing) {
            (*s)->set_timing(*timing);
        }
        auto observer = std::make_shared<StepObserver>();
        Cast c{.started = (*s)->start(observer), .steps = {}, .set_uris = {}};
        (void)(*s)->stop();
        auto steps = observer->steps_to_the_end(10s);
        EXPECT_TRUE(steps) << "the cast's end was not told";
        c.steps = steps.value_or(std::vector<std::string>{});
        c.set_uris = renderer.requests("SetAVTransportURI");
        return c;
    }
    [[nodiscard]] std::string offers_file() const { return dir_.path() + "/state/offers"; }
    [[nodiscard]] std::optional<Offer> kept(const std::string& udn, const std::string& type) const {
        return RememberedOffers(offers_file()).find(udn, type);
    }
    [[nodiscard]] static std::string udn_of(const FakeRenderer& r) {
        auto services = soapcalls::fetch_renderer_services(r.description_url());
        return services ? services->udn : std::string();
    }

    TempDir dir_;
};

TEST_F(FallbackStart, EachFamilyIsFoundOutAndItsNextCastStartsWithWhatItTook) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    const std::string mkv = dir_.path() + "/film.mkv";
    ASSERT_TRUE(velza::testing::make_clip(mkv, 2));
    const std::string flac = dir_.path() + "/song.flac";
    ASSERT_TRUE(velza::testing::make_coded_clip(flac, velza::testing::ClipKind::Flac, 2));
    const std::string flac_714 = "the renderer refused audio/x-flac (UPnP error 714); trying it ";
    const std::string mp4_714 = "the renderer refused video/mp4 (UPnP error 714); trying it ";
    const std::string mkv_stopped =
        "the renderer refused video/x-matroska (it stopped with ERROR_OCCURRED); trying it ";
    struct Case {
        const char* name;
        RefusingFamily family;
        std::string media;
        std::string type;  // as first offered
        std::vector<std::string> steps;
        std::string taken;  // offer_text of what it took
    };
    const Case cases[] = {
        {"minimal metadata only",
         RefusingFamily::MinimalMetadataOnly,
         mp4,
         "video/mp4",
         {mp4_714 + "without DLNA.ORG_PN", mp4_714 + "without DLNA.ORG_FLAGS",
          mp4_714 + "with minimal metadata"},
         "type=video/mp4 pn=0 flags=0 metadata=minimal delivery=as-is"},
        {"no DLNA.ORG_FLAGS",
         RefusingFamily::RefusesDlnaFlags,
         mp4,
         "video/mp4",
         {mp4_714 + "without DLNA.ORG_PN", mp4_714 + "without DLNA.ORG_FLAGS"},
         "type=video/mp4 pn=0 flags=0 metadata=full delivery=as-is"},
        // An audio file: no DLNA.ORG_PN for FLAC, then MP3 at the end.
        {"714 for what is not MP3",
         RefusingFamily::FaultsForUntakenType,
         flac,
         "audio/x-flac",
         {flac_714 + "without DLNA.ORG_FLAGS", flac_714 + "with minimal metadata",
          flac_714 + "without metadata", flac_714 + "transcoded"},
         "type=audio/mpeg pn=1 flags=0 metadata=none delivery=transcode"},
        // Six offers, the last the remux into MPEG-TS.
        {"ERROR_OCCURRED for what is not MPEG-TS",
         RefusingFamily::ErrorForUntakenType,
         mkv,
         "video/x-matroska",
         {mkv_stopped + "without DLNA.ORG_PN", mkv_stopped + "without DLNA.ORG_FLAGS",
          mkv_stopped + "with minimal metadata", mkv_stopped + "without metadata",
          mkv_stopped + "as MPEG-TS"},
         "type=video/mp2t pn=0 flags=0 metadata=none delivery=remux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer("Refusing TV");
        velza::testing::make_refusing(renderer, c.family);
        const std::string udn = udn_of(renderer);

        auto first = cast(renderer, c.media);
        ASSERT_TRUE(first.started) << first.started.error().message();
        EXPECT_EQ(first.steps, c.steps);
        EXPECT_EQ(first.set_uris.size(), c.steps.size() + 1);
        ASSERT_TRUE(kept(udn, c.type));
        EXPECT_EQ(offer_text(*kept(udn, c.type)), c.taken);

        // The next cast to it: the offer it took, at once; nothing is told.
        auto second = cast(renderer, c.media);
        ASSERT_TRUE(second.started) << second.started.error().message();
        EXPECT_TRUE(second.steps.empty());
        ASSERT_EQ(second.set_uris.size(), 1u);
        EXPECT_EQ(without_hosts(second.set_uris[0].body),
                  without_hosts(first.set_uris.back().body));
    }
}

TEST_F(FallbackStart, TheOffersGoOutAsEachStepSays) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Refusing TV");
    renderer.on("SetAVTransportURI", {FakeRenderer::upnp_fault(714, "Illegal MIME-type")});
    auto refused = cast(renderer, mp4);
    ASSERT_FALSE(refused.started);
    ASSERT_EQ(refused.set_uris.size(), 5u);
    const auto meta = [&](std::size_t i) {
        return velza::testing::uri_metadata(refused.set_uris[i].body);
    };
    // As today, first.
    EXPECT_NE(meta(0).find("DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;"), std::string::npos);
    EXPECT_NE(meta(0).find("DLNA.ORG_FLAGS="), std::string::npos);
    EXPECT_NE(meta(0).find("xmlns:sec"), std::string::npos);
    EXPECT_EQ(meta(1).find("DLNA.ORG_PN"), std::string::npos);
    EXPECT_NE(meta(1).find("DLNA.ORG_FLAGS="), std::string::npos);
    EXPECT_NE(meta(2).find("http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0\""),
              std::string::npos)
        << meta(2);
    EXPECT_NE(meta(2).find("xmlns:sec"), std::string::npos);
    // Minimal: title, class, one res.
    EXPECT_EQ(meta(3).find("xmlns:sec"), std::string::npos) << meta(3);
    EXPECT_NE(meta(3).find("<dc:title>"), std::string::npos);
    EXPECT_NE(meta(3).find("<upnp:class>"), std::string::npos);
    EXPECT_EQ(meta(3).find("<res"), meta(3).rfind("<res"));
    EXPECT_EQ(meta(4), "");
    // A fault that no offer cures ends the cast with it, as before.
    EXPECT_EQ(refused.started.error().message(),
              "SendtoTV set AVT Transport error: setAVTransportSoapCall refused: UPnP error 714: "
              "Illegal MIME-type");
    EXPECT_EQ(renderer.requests("Play").size(), 0u);
}

// The media route's contentFeatures.dlna.org header says what the offer the renderer took said:
// a renderer that refuses DLNA.ORG_FLAGS in the metadata is not sent them in the header either.
TEST_F(FallbackStart, TheMediaRouteAnswersAsTheOfferTaken) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Refusing TV");
    velza::testing::make_refusing(renderer, RefusingFamily::RefusesDlnaFlags);
    auto s = CastSession::prepare(CastRequest{
        .media = LocalFile{mp4},
        .subtitles = {},
        .transcode = false,
        .renderer = {.description_url = renderer.description_url(), .services = std::nullopt},
    });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    (*s)->remember_offers_in(offers_file());
    ASSERT_TRUE((*s)->start(std::make_shared<StepObserver>()));
    HttpRequest head{.method = "HEAD",
                     .url = (*s)->media_url(),
                     .headers = {{"getcontentFeatures.dlna.org", "1"}},
                     .body = {}};
    HttpOptions opts;
    opts.timeout = 5s;
    auto got = http_do(head, opts);
    ASSERT_TRUE(got) << got.error().message();
    std::string features;
    for (const auto& [name, value] : got->headers) {
        if (name == "contentFeatures.dlna.org") {
            features = value;
        }
    }
    EXPECT_EQ(features, "DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_TRUE((*s)->stop());
}

TEST_F(FallbackStart, AFaultNoOfferCuresEndsTheStartAtOnce) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Strict TV");
    renderer.on("SetAVTransportURI", {FakeRenderer::upnp_fault(718, "Invalid InstanceID")});
    auto c = cast(renderer, mp4);
    ASSERT_FALSE(c.started);
    EXPECT_EQ(c.set_uris.size(), 1u);
    EXPECT_TRUE(c.steps.empty());
    EXPECT_EQ(c.started.error().message(),
              "SendtoTV set AVT Transport error: setAVTransportSoapCall refused: UPnP error 718: "
              "Invalid InstanceID");
}

TEST_F(FallbackStart, ARememberedOfferThatFailsDropsBackToTheLadder) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Refusing TV");
    velza::testing::make_refusing(renderer, RefusingFamily::RefusesDlnaFlags);
    const std::string udn = udn_of(renderer);
    // What worked once (a minimal DIDL with the flags) no longer does: the set was updated.
    Offer stale{.media_type = "video/mp4", .metadata = soapcalls::MetadataForm::Minimal};
    ASSERT_TRUE(RememberedOffers(offers_file()).remember(udn, "video/mp4", stale));

    auto c = cast(renderer, mp4);
    ASSERT_TRUE(c.started) << c.started.error().message();
    const std::string was = "the renderer refused video/mp4 ";
    EXPECT_EQ(c.steps, (std::vector<std::string>{
                           was + "as it took it last time (UPnP error 714); trying it with full "
                                 "metadata",
                           was + "(UPnP error 714); trying it without DLNA.ORG_PN",
                           was + "(UPnP error 714); trying it without DLNA.ORG_FLAGS"}));
    EXPECT_EQ(c.set_uris.size(), 4u);
    ASSERT_TRUE(kept(udn, "video/mp4"));
    EXPECT_EQ(offer_text(*kept(udn, "video/mp4")),
              "type=video/mp4 pn=0 flags=0 metadata=full delivery=as-is");
}

TEST_F(FallbackStart, ARendererThatTakesTheFirstOfferHearsOneOfferAndNothingIsKept) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Easy TV");
    renderer.on_events(FakeRenderer::gmediarender_events(60s));
    auto c = cast(renderer, mp4);
    ASSERT_TRUE(c.started) << c.started.error().message();
    EXPECT_EQ(c.set_uris.size(), 1u);
    EXPECT_TRUE(c.steps.empty());
    EXPECT_TRUE(RememberedOffers(offers_file()).kept_for("uuid:fake-renderer").empty());
}

// No offer is begun once the ladder's 30 s are over (each refusal takes 11 s here, on a clock
// the fake moves on).
TEST_F(FallbackStart, NoOfferIsBegunAfterTheLaddersTime) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    auto clock = std::make_shared<ManualClock>();
    FakeRenderer renderer("Slow TV");
    renderer.judge("SetAVTransportURI", [clock](const RecordedRequest&) {
        clock->advance(11s);
        return Judgement{.reply = FakeRenderer::upnp_fault(714, "Illegal MIME-type")};
    });
    CastTiming timing;
    timing.start_bound = 120s;  // the ladder's own time decides here
    timing.clock = clock;
    auto c = cast(renderer, mp4, timing);
    ASSERT_FALSE(c.started);
    EXPECT_EQ(c.set_uris.size(), 3u) << "begun at 0, 11 and 22 s";
    EXPECT_EQ(c.steps.size(), 2u);
    EXPECT_NE(c.started.error().message().find("UPnP error 714"), std::string::npos);
}

}  // namespace
}  // namespace velza::cast
