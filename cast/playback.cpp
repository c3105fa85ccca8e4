// What a session does while its cast plays: the start (cast/bounded_start.h) and the poll
// (cast/renderer_poll.h) it hands over to, seeking (on the renderer, or by restarting the
// transcoder: cast/seek_restart.h), the pause that follows the renderer's report, and the volume
// inside the renderer's range.

#include <algorithm>
#include <utility>

#include "cast/bounded_start.h"
#include "cast/cast_state.h"
#include "cast/observer_notices.h"
#include "cast/renderer_poll.h"
#include "cast/seek_restart.h"
#include "cast/session.h"
#include "cast/volume.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"

namespace velza::cast {

namespace {

constexpr const char* kSeekNotSupported = "seek not supported by this renderer";
// A URL whose source answers no ranges, not transcoded: nothing can start it anywhere but at its
// beginning, whatever the renderer can do.
constexpr const char* kSourceSeekNotSupported = "seek not supported by this source";

}  // namespace

void CastSession::observe(std::shared_ptr<CastObserver> observer) {
    notices_->set_observer_if_none(std::move(observer));
}

void CastSession::set_timing(const CastTiming& timing) {
    // Before play: no renewal reads it yet.
    if (timing.arm_renewal) {
        record_->arm_timer = timing.arm_renewal;
    }
    std::lock_guard lk(state_->mu);
    state_->timing = timing;
}

Status CastSession::play() {
    auto start = std::make_shared<BoundedStart>(record_, start_offers());
    std::chrono::milliseconds bound;
    SteadyClock* clock;
    {
        std::lock_guard lk(state_->mu);
        start_ = start;
        bound = state_->timing.start_bound;
        clock = &state_->clock();
    }
    Status st = start->run(*clock, bound);
    if (st) {
        poll_->start();
        start_slide();
    }
    return st;
}

void CastSession::cancel_start() {
    std::shared_ptr<BoundedStart> start;
    {
        std::lock_guard lk(state_->mu);
        start = start_;
    }
    if (start) {
        start->cancel();
    }
}

// ---- seeking, pause and volume ----

bool CastSession::can_seek_locked() const {
    return state_->seekable && (record_->seekable || restart_seek_);
}

bool CastSession::can_seek() const {
    std::lock_guard lk(state_->mu);
    return can_seek_locked();
}

PlaybackPosition CastSession::position() const {
    std::lock_guard lk(state_->mu);
    return state_->position;
}

std::optional<bool> CastSession::muted() const {
    return poll_->muted();
}

std::optional<Error> CastSession::lost_contact_error() const {
    if (auto failed = transcode_failure()) {
        return failed;
    }
    return poll_->lost_contact_error();
}

std::chrono::steady_clock::duration CastSession::silent_for() const {
    return poll_->silent_for();
}

Status CastSession::seek_by(std::chrono::seconds delta) {
    std::chrono::seconds from;
    {
        std::lock_guard lk(state_->mu);
        from = state_->position.elapsed.value_or(std::chrono::seconds::zero());
    }
    return seek_to(from + delta);
}

Status CastSession::seek_to(std::chrono::seconds wanted) {
    std::optional<std::chrono::seconds> duration;
    bool allowed;
    std::function<void()> past_end;
    {
        std::lock_guard lk(state_->mu);
        allowed = can_seek_locked();
        duration = state_->position.duration;
        past_end = past_end_;
    }
    if (!allowed) {
        const char* why = source_cannot_seek() ? kSourceSeekNotSupported : kSeekNotSupported;
        not_seekable(why);
        return fail(why);
    }
    std::optional<std::chrono::seconds> last;
    if (duration) {
        last = std::max(std::chrono::seconds::zero(), *duration - kSeekEndMargin);
    }
    if (last && wanted > *last && past_end) {
        past_end();
        return {};
    }
    const auto target = soapcalls::seek_target(std::chrono::seconds::zero(), wanted, last);
    if (restart_seek_) {
        return restart_->seek(target);
    }
    Status st = record_->seek(target);
    if (!st && !soapcalls::is_no_answer(st.error())) {
        // The renderer heard us and said no: it will not seek, now or later.
        {
            std::lock_guard lk(state_->mu);
            state_->seekable = false;
        }
        not_seekable(kSeekNotSupported);
        return st;
    }
    if (!st) {
        return st;
    }
    std::lock_guard lk(state_->mu);
    // The shown position moves at once; the next poll corrects it.
    state_->position.elapsed = target;
    notices_->post([p = state_->position](CastObserver& o) { o.show_position(p); });
    return {};
}

void CastSession::on_seek_past_end(std::function<void()> go_on) {
    std::lock_guard lk(state_->mu);
    past_end_ = std::move(go_on);
}

bool CastSession::seek_under_way() const {
    std::lock_guard lk(state_->mu);
    return state_->restarting;
}

bool CastSession::source_cannot_seek() const {
    return !record_->seekable && !restart_seek_;
}

void CastSession::not_seekable(const char* why) {
    notices_->post([why](CastObserver& o) {
        o.show_seekable(false);
        o.show_note(why);
    });
}

Status CastSession::toggle_pause() {
    bool paused;
    {
        std::lock_guard lk(state_->mu);
        paused = state_->last_status == "Paused";
    }
    Status st = paused ? resume() : pause();
    if (st) {
        // What the renderer will report, until it reports: a renderer that sends no events
        // still gets Pause and Play in turn.
        std::lock_guard lk(state_->mu);
        state_->last_status = paused ? "Playing" : "Paused";
    }
    return st;
}

Result<int> CastSession::step_volume(int step) {
    const soapcalls::VolumeRange range = volume_range();
    auto level = cast::step_volume(record_->rendering_url(), range, step);
    if (!level) {
        return std::unexpected(level.error().error);
    }
    poll_->note_volume(*level);
    notices_->post([l = *level](CastObserver& o) { o.show_volume(l); });
    return *level;
}

soapcalls::VolumeRange CastSession::volume_range() const {
    return poll_->volume_range();
}

Status CastSession::toggle_mute() {
    auto m = soapcalls::get_mute(record_->rendering_url());
    if (!m) {
        return std::unexpected(m.error());
    }
    if (*m != "0" && *m != "1") {
        return fail("GetMuteSoapCall answer " + *m + " is neither 0 nor 1");
    }
    const bool want = *m == "0";
    if (auto st = soapcalls::set_mute(record_->rendering_url(), want ? "1" : "0"); !st) {
        return st;
    }
    std::lock_guard lk(state_->mu);
    poll_->set_muted_locked(want);
    notices_->post([want](CastObserver& o) { o.show_mute(want); });
    return {};
}

// ---- gapless hand-over ----

bool CastSession::takes_next_track() const {
    return takes_next_track_;
}

Status CastSession::hand_next(const CastSession& next, std::function<void()> playing) {
    if (auto st = record_->set_next_av_transport_uri(*next.record_); !st) {
        return st;
    }
    std::lock_guard lk(state_->mu);
    state_->next_track_url = next.record_->media_url;
    state_->next_track_playing = std::move(playing);
    return {};
}

Status CastSession::follow_playing() {
    Status st = record_->send_to_renderer(soapcalls::TransportCommand::Follow);
    // The media plays whether or not its reports come: the poll shows where it is all the same.
    poll_->start();
    return st;
}

void CastSession::retire() {
    // Its renderer plays another cast's media now: a Stop would end that one.
    (void)record_->close_subscriptions();
    stop_server();
    finish(EndReason::MediaEnded);
}

}  // namespace velza::cast
