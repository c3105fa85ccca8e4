// What a session does for a renderer that restarted under its cast: the offer to play it again
// from where it was, the resume itself, and a queue's move on when nobody resumes.

#include <thread>
#include <utility>

#include "cast/cast_state.h"
#include "cast/observer_notices.h"
#include "cast/renderer_poll.h"
#include "cast/seek_restart.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"

namespace velza::cast {

namespace {

// How often and how long a resumed cast waits for the renderer to play before it seeks: a
// renderer refuses a seek while it is still TRANSITIONING into the media.
constexpr std::chrono::milliseconds kPlayingAskedEvery{250};
constexpr int kPlayingAsks = 40;

}  // namespace

std::optional<std::chrono::seconds> CastSession::restart_offer() const {
    std::lock_guard lk(state_->mu);
    return state_->restart_offer;
}

void CastSession::end_restarted_after(std::chrono::milliseconds wait) {
    std::lock_guard lk(state_->mu);
    restart_wait_ = wait;
}

void CastSession::restarted() {
    std::optional<SteadyClock::TimePoint> deadline;
    {
        std::lock_guard lk(state_->mu);
        if (state_->end_reported || state_->restart_offer) {
            return;
        }
        // A cast that cannot seek (its source, or the renderer) can only start again from the
        // beginning.
        const auto at =
            can_seek_locked() ? poll_->resume_point_locked() : std::chrono::seconds::zero();
        state_->restart_offer = at;
        state_->last_status = "Stopped";
        // The wait counts from the moment the restart is seen (and offered), not from whenever
        // the thread that waits gets going.
        if (restart_wait_) {
            deadline = state_->clock().now() + *restart_wait_;
        }
        notices_->post([at](CastObserver& o) { o.show_restarted(at); });
    }
    if (deadline) {
        move_on_unless_resumed(*deadline);
    }
}

void CastSession::move_on_unless_resumed(SteadyClock::TimePoint deadline) {
    // The wait holds the state, not the session: a session let go meanwhile ends nothing.
    std::thread([state = state_, weak = weak_from_this(), deadline] {
        std::unique_lock lk(state->mu);
        SteadyClock& clock = state->clock();
        if (clock.wait_until(lk, state->ended_cv, deadline,
                             [&] { return state->end_reported || !state->restart_offer; })) {
            return;
        }
        lk.unlock();
        if (auto s = weak.lock()) {
            // The renewals of the new subscription go with the item.
            (void)s->record_->close_subscriptions();
            s->stop_server();
            s->finish(EndReason::MediaEnded);
        }
    }).detach();
}

void CastSession::moved(const soapcalls::RendererServices& services) {
    record_->move_services(services.av_transport_control_url, services.av_transport_event_url,
                           services.rendering_control_url, services.rendering_control_event_url);
}

Status CastSession::resume_after_restart() {
    std::optional<std::chrono::seconds> at;
    bool can_seek;
    {
        std::lock_guard lk(state_->mu);
        at = state_->restart_offer;
        can_seek = can_seek_locked();
    }
    if (!at) {
        return fail("the renderer has not restarted");
    }
    Status st;
    if (restart_seek_ && can_seek) {
        // A transcoded cast starts its transcoder at the position and hands the renderer that
        // stream, as its seeks do.
        st = restart_->seek(*at);
    } else {
        st = record_->set_av_transport_uri();
        if (st) {
            st = record_->send_transport_action(soapcalls::SoapAction::Play);
        }
        if (st && can_seek && *at > std::chrono::seconds::zero()) {
            SteadyClock* clock;
            {
                std::lock_guard lk(state_->mu);
                clock = &state_->clock();
            }
            for (int i = 0; i < kPlayingAsks; ++i) {
                auto now = record_->get_transport_info();
                if (now && *now == "PLAYING") {
                    break;
                }
                clock->sleep_for(kPlayingAskedEvery);
            }
            st = record_->seek(*at);
        }
    }
    if (!st) {
        return st;
    }
    std::lock_guard lk(state_->mu);
    if (state_->restart_offer) {
        state_->restart_offer.reset();
        state_->position.elapsed = *at;
        notices_->post([p = state_->position](CastObserver& o) {
            o.show_resumed();
            o.show_position(p);
        });
    }
    return {};
}

}  // namespace velza::cast
