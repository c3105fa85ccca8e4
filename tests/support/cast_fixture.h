#pragma once
// A cast record wired to a fake renderer, with renewal timers recorded instead of armed.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer.h"
#include "soapcalls/cast_record.h"
#include "tests/support/fake_renderer.h"

namespace velza::soapcalls::castfixture {

// A timer that never fires; it remembers whether it was stopped.
class RecordedTimer : public Timer {
  public:
    bool stop() override {
        bool was = !stopped_.exchange(true);
        return was;
    }
    [[nodiscard]] bool stopped() const { return stopped_; }

  private:
    std::atomic<bool> stopped_{false};
};

struct ArmedTimers {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> actions;
    std::vector<std::shared_ptr<RecordedTimer>> timers;
};

inline std::shared_ptr<CastRecord> cast_to(const testing::FakeRenderer& record,
                                           std::shared_ptr<ArmedTimers> armed) {
    auto p = make_cast_record();
    p->av_transport_control_url = record.control_url();
    p->av_transport_event_url = record.event_url();
    p->rendering_control_url = record.rendering_control_url();
    p->callback_url = "http://127.0.0.1:3500/cbXyZ";
    p->media_url = "http://127.0.0.1:3500/movie%20one.mp4";
    p->subtitles_url = "http://127.0.0.1:3500/movie%20one.srt";
    p->media_type = "video/mp4";
    p->seekable = true;
    if (armed) {
        // Weakly, as the recorded actions hold the record: no cycle outlives the test.
        p->arm_timer = [weak = std::weak_ptr<ArmedTimers>(armed)](std::chrono::milliseconds d,
                                                                  std::function<void()> action) {
            auto t = std::make_shared<RecordedTimer>();
            auto armed = weak.lock();
            if (!armed) {
                return std::shared_ptr<Timer>(t);
            }
            std::lock_guard lk(armed->mu);
            armed->delays.push_back(d);
            armed->actions.push_back(std::move(action));
            armed->timers.push_back(t);
            return std::shared_ptr<Timer>(t);
        };
    }
    return p;
}

}  // namespace velza::soapcalls::castfixture
