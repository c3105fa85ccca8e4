#include "cast/renderer_poll.h"

#include <thread>
#include <utility>
#include <vector>

#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"
#include "utils/media_duration.h"

namespace velza::cast {

RendererPoll::RendererPoll(Setup setup) : s_(std::move(setup)) {
    std::lock_guard lk(s_.state->mu);
    last_contact_ = s_.state->clock().now();
}

void RendererPoll::start() {
    // The thread holds the poll weakly: it ends with the session that owns the poll.
    std::thread([weak = weak_from_this()] {
        {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->setup();
        }
        for (;;) {
            {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                CastState& st = *self->s_.state;
                std::unique_lock lk(st.mu);
                const auto interval = st.timing.poll;
                st.clock().wait_for(lk, st.ended_cv, interval, [&] { return st.end_reported; });
                if (st.end_reported) {
                    return;
                }
            }
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->once();
        }
    }).detach();
}

// What the poll needs once before its first round: the renderer's volume range, and for a
// transcoded file its length (the stream the renderer plays has none).
void RendererPoll::setup() {
    auto range = soapcalls::get_volume_range(s_.scpd_url);
    std::optional<std::chrono::seconds> length;
    if (s_.transcoded_seek) {
        length = utils::media_duration(s_.source_path);
    }
    std::lock_guard lk(s_.state->mu);
    if (range) {
        volume_range_ = *range;
    }
    file_duration_ = length;
    last_contact_ = s_.state->clock().now();
}

void RendererPoll::once() {
    CastState& st = *s_.state;
    soapcalls::CastRecord& record = *s_.record;
    bool ask_position, ask_actions;
    std::chrono::milliseconds bound;
    soapcalls::VolumeRange range;
    unsigned volume_notes, mute_notes;
    bool ask_volume;
    {
        std::lock_guard lk(st.mu);
        range = volume_range_;
        volume_notes = volume_notes_;
        mute_notes = mute_notes_;
        ask_volume = !volume_evented_;
        bound = st.timing.answer_bound;
        ask_position = asking_position_;
        ask_actions = actions_wanted_ && !s_.transcoded_seek;
        actions_wanted_ = false;
    }
    // Contact is the AVTransport's word: its answers (a refusal too) and its reports. The
    // RenderingControl is no witness while the position is asked: gmediarender's goes on
    // answering GetMute once its AVTransport has stopped answering everything (after a
    // SetNextAVTransportURI), and the cast would show "Playing" for good. Only a renderer that
    // refused the position until it is no longer asked is judged by its mute answers.
    bool answered = false;
    std::optional<Error> silence;
    std::optional<soapcalls::PositionInfo> info;
    bool position_failed = false;
    if (ask_position) {
        auto p = record.get_position_info(bound);
        if (p) {
            answered = true;
            info = *p;
        } else if (soapcalls::is_no_answer(p.error())) {
            silence = p.error();
        } else {
            answered = true;
            position_failed = true;
        }
    }
    std::optional<bool> muted;
    if (!record.rendering_url().empty()) {
        // Anything but "0" is muted; a query that fails leaves the marker out.
        auto m = soapcalls::get_mute(record.rendering_url());
        muted = m && *m != "0";
        if (!ask_position) {
            if (!m && soapcalls::is_no_answer(m.error())) {
                silence = m.error();
            } else {
                answered = true;
            }
        }
    }
    // A RenderingControl subscription that is gone (a renderer that restarted, say) tells the
    // level no more: the poll asks it again.
    if (!ask_volume && !record.holds_subscription(soapcalls::EventService::RenderingControl)) {
        ask_volume = true;
    }
    // The level, asked the way the mute state is; its answers are no witness of contact.
    std::optional<int> level;
    if (ask_volume && !record.rendering_url().empty()) {
        if (auto v = soapcalls::get_volume(record.rendering_url(), range)) {
            level = *v;
        }
    }
    std::optional<bool> can_seek_now;
    if (ask_actions) {
        auto a = record.get_current_transport_actions(bound);
        if (a) {
            answered = true;
            can_seek_now = soapcalls::actions_allow_seek(*a);
        } else if (!soapcalls::is_no_answer(a.error())) {
            answered = true;
        }
    }

    // Asked before the state's lock is taken: the media server has locks of its own.
    const TranscoderRun run = s_.transcoder_run ? s_.transcoder_run() : TranscoderRun{};

    std::vector<std::function<void(CastObserver&)>> notices;
    std::optional<Error> give_up;
    std::optional<ReturnCheck> look;
    std::function<void()> next_track_playing;
    {
        std::lock_guard lk(st.mu);
        const auto now = st.clock().now();
        // A transcoder run that began outside a seek of ours is the renderer's own time seek
        // (TimeSeekRange on the media route): its RelTime counts from that run's start.
        if (run.pid != 0 && !st.restarting && run.pid != transcoder_pid_) {
            transcoder_pid_ = run.pid;
            st.offset = run.start;
        }
        // A renderer that refuses the position is not asked again; one that does not answer it
        // is silent, and that is contact's business.
        if (position_failed) {
            if (++position_failures_ >= st.timing.position_failures) {
                asking_position_ = false;
                if (st.position != PlaybackPosition{}) {
                    st.position = {};
                    notices.push_back([](CastObserver& o) { o.show_position({}); });
                }
            }
        }
        if (info) {
            position_failures_ = 0;
        }
        // While a transcoded seek is under way, the renderer's RelTime counts in a stream that is
        // being replaced: the shown target stays until the restart is done.
        if (info) {
            next_track_playing = next_track_began_locked(*info);
        }
        if (info && !st.restarting && !next_track_playing) {
            const PlaybackPosition p = shown_position_locked(*info, now);
            if (p.elapsed && plays_ours(*info)) {
                resume_point_ = *p.elapsed;
            }
            if (p != st.position) {
                st.position = p;
                notices.push_back([p](CastObserver& o) { o.show_position(p); });
            }
        }
        // A reading begun before a toggle of ours or an event of the renderer is older than
        // what they told.
        if (muted && mute_notes == mute_notes_ && muted != muted_) {
            muted_ = muted;
            notices.push_back([m = *muted](CastObserver& o) { o.show_mute(m); });
        }
        // The first reading is the level the front ends showed when the renderer was chosen; a
        // reading begun before a step of ours was read back is older than that step's level.
        if (level && volume_notes == volume_notes_) {
            if (volume_ && *volume_ != *level) {
                notices.push_back([l = *level](CastObserver& o) { o.follow_volume(l); });
            }
            volume_ = level;
        }
        if (can_seek_now && !*can_seek_now && st.seekable) {
            st.seekable = false;
            notices.push_back([](CastObserver& o) { o.show_seekable(false); });
        }
        if (answered) {
            last_contact_ = now;
            if (silent_round_) {
                look = ReturnCheck::ContactBack;
            }
            silent_round_ = false;
            if (contact_lost_) {
                contact_lost_ = false;
                notices.push_back([](CastObserver& o) { o.show_contact(false); });
            }
        } else if (silence) {
            silent_round_ = true;
            const auto quiet = now - last_contact_;
            if (quiet >= st.timing.lost_after && !contact_lost_) {
                contact_lost_ = true;
                notices.push_back([](CastObserver& o) { o.show_contact(true); });
            }
            // A renderer gone for a while may be back elsewhere (another port): it is looked
            // for once per lost_after.
            if (quiet >= st.timing.lost_after && now - last_look_ >= st.timing.lost_after) {
                last_look_ = now;
                look = ReturnCheck::Lost;
            }
            if (quiet >= st.timing.lost_after + st.timing.give_up_after) {
                give_up = wrap("lost contact with the renderer", *silence);
            }
        }
        for (auto& n : notices) {
            s_.notices->post(std::move(n));
        }
        if (give_up) {
            lost_error_ = give_up;
        }
    }
    if (look && s_.look && !give_up) {
        s_.look(*look);
    }
    if (give_up && s_.lost) {
        s_.lost();
    }
    if (next_track_playing) {
        next_track_playing();
    }
}

std::function<void()> RendererPoll::next_track_began_locked(const soapcalls::PositionInfo& info) {
    CastState& st = *s_.state;
    // The position is the next track's now, which the session that follows tells: this cast's
    // position is not shown from it.
    if (st.next_track_url.empty() || info.track_uri != st.next_track_url) {
        return nullptr;
    }
    st.next_track_url.clear();
    return std::exchange(st.next_track_playing, nullptr);
}

namespace {

// A renderer's RelTime in a stream that it fetched t ago is at most t, and this much more for
// the rounding of its clock and ours: a RelTime beyond it counts in the stream it had before.
constexpr std::chrono::seconds kNewStreamSlack{2};
// A renderer that seems to play the stream it had for this long after the fetch of the new one
// is believed all the same: its RelTime or TrackURI says something else than we think.
constexpr std::chrono::seconds kNewStreamWaitAtMost{20};

}  // namespace

PlaybackPosition RendererPoll::shown_position_locked(const soapcalls::PositionInfo& info,
                                                     SteadyClock::TimePoint now) {
    CastState& st = *s_.state;
    PlaybackPosition p;
    p.duration = s_.transcoded_seek && file_duration_ ? file_duration_ : info.track_duration;
    if (st.awaited_stream) {
        const AwaitedStream& awaited = *st.awaited_stream;
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - awaited.fetched);
        const bool other_track = !info.track_uri.empty() && info.track_uri != awaited.uri;
        const bool too_far = info.rel_time && *info.rel_time > since + kNewStreamSlack;
        if ((other_track || too_far) && since < kNewStreamWaitAtMost) {
            // Still the old stream: its RelTime added to the new start would show a place the
            // renderer has never been. The target counts up from the fetch instead.
            p.elapsed = awaited.target + since;
            if (p.duration && *p.elapsed > *p.duration) {
                p.elapsed = p.duration;
            }
            return p;
        }
        st.awaited_stream.reset();
    }
    if (info.rel_time || st.offset > std::chrono::seconds::zero()) {
        p.elapsed = st.offset + info.rel_time.value_or(std::chrono::seconds::zero());
    }
    return p;
}

bool RendererPoll::plays_ours(const soapcalls::PositionInfo& info) const {
    if (!info.track_uri.empty()) {
        const std::string ours = url_base(s_.record->media_url);
        return !ours.empty() && info.track_uri.starts_with(ours);
    }
    // A renderer that names no track is believed while its time runs.
    return info.rel_time.has_value();
}

std::chrono::seconds RendererPoll::resume_point_locked() const {
    return resume_point_;
}

void RendererPoll::heard_locked(const std::string& status) {
    last_contact_ = s_.state->clock().now();
    if (status == "Playing") {
        actions_wanted_ = true;
    }
}

void RendererPoll::set_muted_locked(bool muted) {
    muted_ = muted;
    ++mute_notes_;
}

void RendererPoll::heard_volume(long long told) {
    std::lock_guard lk(s_.state->mu);
    const int level = volume_range_.clamp(told);
    // The first level told (the subscription's initial event) is the one the front ends showed
    // when the renderer was chosen, as the poll's first reading is.
    if (volume_ && *volume_ != level) {
        s_.notices->post([level](CastObserver& o) { o.follow_volume(level); });
    }
    volume_ = level;
    ++volume_notes_;
    volume_evented_ = true;
}

void RendererPoll::heard_mute(bool muted) {
    std::lock_guard lk(s_.state->mu);
    if (muted_ != muted) {
        muted_ = muted;
        s_.notices->post([muted](CastObserver& o) { o.show_mute(muted); });
    }
    ++mute_notes_;
}

void RendererPoll::note_volume(int level) {
    std::lock_guard lk(s_.state->mu);
    volume_ = level;
    ++volume_notes_;
}

std::optional<bool> RendererPoll::muted() const {
    std::lock_guard lk(s_.state->mu);
    return muted_;
}

soapcalls::VolumeRange RendererPoll::volume_range() const {
    std::lock_guard lk(s_.state->mu);
    return volume_range_;
}

std::optional<Error> RendererPoll::lost_contact_error() const {
    std::lock_guard lk(s_.state->mu);
    return lost_error_;
}

SteadyClock::Duration RendererPoll::silent_for() const {
    std::lock_guard lk(s_.state->mu);
    return s_.state->clock().now() - last_contact_;
}

}  // namespace velza::cast
