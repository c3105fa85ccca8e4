// The level and mute state followed through the RenderingControl's events of the real
// gmediarender in the network lab (scripts/lab.sh). The test changes them through the renderer's
// own SOAP, as another control point (or the TV's remote) does; the session's poll waits on a
// clock that the test never moves, so whatever the observer hears came by an event. The cast
// must run inside the lab's control point namespace, so the test runs its body again in there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cast/observer.h"
#include "cast/request.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/rendering_control.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_lab.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;

constexpr char kInner[] = "VELZA_CAST_VOLUME_LAB_INNER";
constexpr char kDescription[] = "VELZA_CAST_VOLUME_LAB_DESC";

// What the observer heard of the level, the mute state and the renderer's state, in order.
class LevelWatch : public CastObserver {
  public:
    void show_status(const std::string& s) override { add("status " + s); }
    void cast_ended(EndReason) override { add("ended"); }
    void show_mute(bool m) override { add(m ? "muted" : "unmuted"); }
    void follow_volume(int level) override { add("follows " + std::to_string(level)); }
    bool wait(const std::string& what, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] {
            return std::find(heard_.begin(), heard_.end(), what) != heard_.end();
        });
    }
    std::string dump() {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& h : heard_) {
            out += h + "\n";
        }
        return out;
    }

  private:
    void add(std::string s) {
        {
            std::lock_guard lk(mu_);
            heard_.push_back(std::move(s));
        }
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> heard_;  // guarded by mu_
};

void follow_in_the_lab() {
    velza::testing::TempDir dir;
    const std::string clip = dir.path() + "/clip.mp4";
    ASSERT_TRUE(velza::testing::make_clip(clip, 30));
    auto prepared = CastSession::prepare(CastRequest{
        .media = LocalFile{clip},
        .subtitles = "",
        .transcode = false,
        .renderer = {.description_url = std::getenv(kDescription), .services = std::nullopt}});
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto s = *prepared;
    const std::string control = s->record()->rendering_url();
    ASSERT_FALSE(s->record()->rendering_control_event_url.empty())
        << "gmediarender names its RenderingControl's events";

    auto clock = std::make_shared<ManualClock>();  // never moved: no poll round comes
    CastTiming timing;
    timing.clock = clock;
    s->set_timing(timing);
    auto heard = std::make_shared<LevelWatch>();
    ASSERT_TRUE(soapcalls::set_volume(control, "40"));
    ASSERT_TRUE(soapcalls::set_mute(control, "0"));
    auto st = s->start(heard);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(heard->wait("status Playing", 20s)) << heard->dump();
    EXPECT_TRUE(s->record()->holds_subscription(soapcalls::EventService::RenderingControl));

    for (int level : {23, 67}) {
        ASSERT_TRUE(soapcalls::set_volume(control, std::to_string(level)));
        EXPECT_TRUE(heard->wait("follows " + std::to_string(level))) << heard->dump();
    }
    ASSERT_TRUE(soapcalls::set_mute(control, "1"));
    EXPECT_TRUE(heard->wait("muted")) << heard->dump();
    EXPECT_EQ(s->muted(), true);
    ASSERT_TRUE(soapcalls::set_mute(control, "0"));
    (void)s->stop();
}

TEST(VolumeEventsLab, TheRealRenderersEventsAreFollowedWithoutAPollRound) {
    if (std::getenv(kInner) != nullptr) {
        follow_in_the_lab();
        return;
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool = velza::testing::missing_tool({"gmediarender", "ffmpeg"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    velza::testing::RendererLab lab("castvol", "Lab TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    EXPECT_EQ(velza::testing::run_self_in_lab(
                  lab, "VolumeEventsLab.TheRealRenderersEventsAreFollowedWithoutAPollRound",
                  std::string(kInner) + "=1 " + kDescription + "=" + lab.desc_url()),
              0)
        << "the run inside the lab failed";
}

}  // namespace
}  // namespace velza::cast
