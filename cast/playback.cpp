// What a session does while its cast plays: the one-second poll of the renderer's position and
// mute state with the contact it tells of, seeking (on the renderer, or by restarting the
// transcoder), the pause that follows the renderer's report, the volume inside the renderer's
// range, and the bounded start.

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "cast/session.h"
#include "cast/volume.h"
#include "soapcalls/position.h"
#include "utils/media_duration.h"

namespace velza::cast {

namespace {

constexpr const char* kSeekNotSupported = "seek not supported by this renderer";

// How often a transcoded seek tells a renderer of the new stream before it leaves it be.
constexpr int kRestartTells = 5;

}  // namespace

// The start as the front end waits for it: the first play runs on a thread of its own, so that
// a front end can give up on it (a cancel, or the bound) while the renderer keeps it waiting.
struct CastSession::StartWait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;  // guarded by mu
    bool cancelled = false;        // guarded by mu
    bool abandoned = false;        // guarded by mu: nobody waits for the result any more
};

void CastSession::observe(std::shared_ptr<CastObserver> observer) {
    std::lock_guard lk(mu_);
    if (!observer_) {
        observer_ = std::move(observer);
    }
}

void CastSession::set_timing(const CastTiming& timing) {
    std::lock_guard lk(mu_);
    timing_ = timing;
}

Status CastSession::play() {
    auto wait = std::make_shared<StartWait>();
    CastTiming timing;
    {
        std::lock_guard lk(mu_);
        start_ = wait;
        timing = timing_;
    }
    std::thread([record = record_, wait] {
        Status st = record->send_to_renderer("Play1");
        std::lock_guard lk(wait->mu);
        if (wait->abandoned && st) {
            // Started after all, but for nobody: the renderer must not play from a cast that
            // has been given up.
            (void)record->send_to_renderer("Stop");
        }
        wait->result = std::move(st);
        wait->cv.notify_all();
    }).detach();

    std::unique_lock lk(wait->mu);
    const bool over =
        wait->cv.wait_for(lk, timing.start_bound, [&] { return wait->result || wait->cancelled; });
    if (wait->result && !wait->cancelled) {
        Status st = *wait->result;
        lk.unlock();
        if (st) {
            start_poll();
        }
        return st;
    }
    wait->abandoned = true;
    if (wait->cancelled) {
        return fail("SendtoTV start cancelled");
    }
    (void)over;
    return fail("SendtoTV start error: no answer from the renderer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(timing.start_bound).count()) +
                " seconds");
}

void CastSession::cancel_start() {
    std::shared_ptr<StartWait> wait;
    {
        std::lock_guard lk(mu_);
        wait = start_;
    }
    if (!wait) {
        return;
    }
    std::lock_guard lk(wait->mu);
    wait->cancelled = true;
    wait->cv.notify_all();
}

// ---- the poll ----

void CastSession::start_poll() {
    std::weak_ptr<CastSession> weak = weak_from_this();
    std::thread([weak] {
        {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->poll_setup();
        }
        for (;;) {
            std::chrono::milliseconds interval;
            {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                std::unique_lock lk(self->mu_);
                interval = self->timing_.poll;
                self->poll_cv_.wait_for(lk, interval, [&] { return self->end_reported_; });
                if (self->end_reported_) {
                    return;
                }
            }
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->poll_once();
        }
    }).detach();
}

// What the poll needs once before its first round: the renderer's volume range, and for a
// transcoded file its length (the stream the renderer plays has none).
void CastSession::poll_setup() {
    auto range = soapcalls::get_volume_range(scpd_url_);
    std::optional<std::chrono::seconds> length;
    if (restart_seek_) {
        length = utils::media_duration(source_path_);
    }
    std::lock_guard lk(mu_);
    if (range) {
        volume_range_ = *range;
    }
    file_duration_ = length;
    last_contact_ = std::chrono::steady_clock::now();
}

void CastSession::poll_once() {
    using std::chrono::steady_clock;
    bool ask_position, ask_actions;
    {
        std::lock_guard lk(mu_);
        ask_position = asking_position_;
        ask_actions = actions_wanted_ && !restart_seek_;
        actions_wanted_ = false;
    }
    bool answered = false;
    bool position_silent = false;
    std::optional<Error> silence;
    std::optional<soapcalls::PositionInfo> info;
    bool position_failed = false;
    if (ask_position) {
        auto p = record_->get_position_info();
        if (p) {
            answered = true;
            info = *p;
        } else if (soapcalls::is_no_answer(p.error())) {
            silence = p.error();
            position_silent = true;
        } else {
            answered = true;
            position_failed = true;
        }
    }
    std::optional<bool> muted;
    if (!record_->rendering_control_url.empty()) {
        // Anything but "0" is muted; a query that fails leaves the marker out.
        auto m = soapcalls::get_mute(record_->rendering_control_url);
        muted = m && *m != "0";
        if (m) {
            answered = true;
        } else if (soapcalls::is_no_answer(m.error())) {
            silence = m.error();
        } else {
            answered = true;
        }
    }
    std::optional<bool> can_seek_now;
    if (ask_actions) {
        auto a = record_->get_current_transport_actions();
        if (a) {
            answered = true;
            can_seek_now = soapcalls::actions_allow_seek(*a);
        } else if (!soapcalls::is_no_answer(a.error())) {
            answered = true;
        }
    }

    std::vector<std::function<void()>> notices;
    std::optional<Error> give_up;
    {
        std::lock_guard lk(mu_);
        auto obs = observer_;
        const auto now = steady_clock::now();
        // A renderer that answers other calls but not this one is as good as one that faults.
        if (position_failed || (position_silent && answered)) {
            if (++position_failures_ >= timing_.position_failures) {
                asking_position_ = false;
                if (position_ != PlaybackPosition{}) {
                    position_ = {};
                    notices.push_back([obs] { obs->show_position({}); });
                }
            }
        }
        if (info) {
            position_failures_ = 0;
        }
        // While a transcoded seek is under way, the renderer's RelTime counts in a stream that is
        // being replaced: the shown target stays until the restart is done.
        if (info && !restarting_) {
            PlaybackPosition p;
            if (info->rel_time || offset_ > std::chrono::seconds::zero()) {
                p.elapsed = offset_ + info->rel_time.value_or(std::chrono::seconds::zero());
            }
            p.duration = restart_seek_ && file_duration_ ? file_duration_ : info->track_duration;
            if (p != position_) {
                position_ = p;
                notices.push_back([obs, p] { obs->show_position(p); });
            }
        }
        if (muted && muted != muted_) {
            muted_ = muted;
            notices.push_back([obs, m = *muted] { obs->show_mute(m); });
        }
        if (can_seek_now && !*can_seek_now && seekable_) {
            seekable_ = false;
            notices.push_back([obs] { obs->show_seekable(false); });
        }
        if (answered) {
            last_contact_ = now;
            if (contact_lost_) {
                contact_lost_ = false;
                notices.push_back([obs] { obs->show_contact(false); });
            }
        } else if (silence) {
            const auto quiet = now - last_contact_;
            if (quiet >= timing_.lost_after && !contact_lost_) {
                contact_lost_ = true;
                notices.push_back([obs] { obs->show_contact(true); });
            }
            if (quiet >= timing_.lost_after + timing_.give_up_after) {
                give_up = wrap("lost contact with the renderer", *silence);
            }
        }
        if (obs) {
            for (auto& n : notices) {
                post(std::move(n));
            }
        }
        if (give_up) {
            lost_error_ = give_up;
        }
    }
    if (give_up) {
        std::shared_ptr<httphandlers::MediaServer> server;
        {
            std::lock_guard lk(mu_);
            server = server_;
        }
        if (server) {
            server->stop();
        }
        finish(EndReason::LostContact);
    }
}

// ---- seeking, pause and volume ----

bool CastSession::can_seek_locked() const {
    return seekable_ && (record_->seekable || restart_seek_);
}

bool CastSession::can_seek() const {
    std::lock_guard lk(mu_);
    return can_seek_locked();
}

PlaybackPosition CastSession::position() const {
    std::lock_guard lk(mu_);
    return position_;
}

std::optional<bool> CastSession::muted() const {
    std::lock_guard lk(mu_);
    return muted_;
}

std::optional<Error> CastSession::lost_contact_error() const {
    std::lock_guard lk(mu_);
    return lost_error_;
}

Status CastSession::seek_by(std::chrono::seconds delta) {
    std::chrono::seconds from;
    {
        std::lock_guard lk(mu_);
        from = position_.elapsed.value_or(std::chrono::seconds::zero());
    }
    return seek_to(from + delta);
}

Status CastSession::seek_to(std::chrono::seconds wanted) {
    std::optional<std::chrono::seconds> duration;
    bool allowed, restart;
    std::shared_ptr<CastObserver> obs;
    {
        std::lock_guard lk(mu_);
        allowed = can_seek_locked();
        restart = restart_seek_;
        duration = position_.duration;
        obs = observer_;
    }
    if (!allowed) {
        not_seekable(obs);
        return fail(kSeekNotSupported);
    }
    const auto target = soapcalls::seek_target(std::chrono::seconds::zero(), wanted, duration);
    if (restart) {
        return restart_seek(target, obs);
    }
    Status st = record_->seek(target);
    if (!st && !soapcalls::is_no_answer(st.error())) {
        // The renderer heard us and said no: it will not seek, now or later.
        {
            std::lock_guard lk(mu_);
            seekable_ = false;
        }
        not_seekable(obs);
        return st;
    }
    if (!st) {
        return st;
    }
    std::lock_guard lk(mu_);
    // The shown position moves at once; the next poll corrects it.
    position_.elapsed = target;
    if (obs) {
        post([obs, p = position_] { obs->show_position(p); });
    }
    return {};
}

// A transcoded stream has no places to seek to: ffmpeg starts anew at the target, and the
// renderer is handed that stream, which its RelTime then counts from 0. The first word to the
// renderer is the caller's (its errors are returned); whether the renderer took the new stream
// is followed on a thread of the session's own, so that the front end is free meanwhile. One
// restart at a time: a seek asked for while one is under way waits in its place (a later one
// replaces it, as the user has moved on), and the restart goes on to it when it is done.
Status CastSession::restart_seek(std::chrono::seconds target,
                                 const std::shared_ptr<CastObserver>& obs) {
    {
        std::lock_guard lk(mu_);
        if (restarting_) {
            restart_next_ = target;
            position_.elapsed = target;
            if (obs) {
                post([obs, p = position_] { obs->show_position(p); });
            }
            return {};
        }
        restarting_ = true;
    }
    auto before = tell_restart(target);
    std::lock_guard lk(mu_);
    if (!before) {
        end_restart_locked();
        return std::unexpected(before.error());
    }
    // The shown position moves at once; the poll holds it until the restart is done.
    position_.elapsed = target;
    if (obs) {
        post([obs, p = position_] { obs->show_position(p); });
    }
    std::thread([self = shared_from_this(), target, pid = *before] {
        self->follow_restart(target, pid);
    }).detach();
    return {};
}

Result<pid_t> CastSession::tell_restart(std::chrono::seconds target) {
    std::shared_ptr<httphandlers::MediaServer> server;
    {
        std::lock_guard lk(mu_);
        server = server_;
    }
    const pid_t before = server ? server->ffmpeg().last_pid() : 0;
    // "start=0" too, so that a seek back to the beginning is never the URL the renderer plays
    // already.
    if (auto st =
            record_->replay_from(record_->media_url + "?start=" + std::to_string(target.count()));
        !st) {
        return std::unexpected(st.error());
    }
    return before;
}

namespace {

// Where the transcoder started last began in the media: its "-ss" argument (0 without one).
std::chrono::seconds transcoder_start(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-ss") {
            return std::chrono::seconds(whole_number<long long>(args[i + 1]).value_or(-1));
        }
    }
    return std::chrono::seconds::zero();
}

}  // namespace

void CastSession::follow_restart(std::chrono::seconds target, pid_t before) {
    std::shared_ptr<httphandlers::MediaServer> server;
    std::chrono::milliseconds bound;
    {
        std::lock_guard lk(mu_);
        server = server_;
        bound = timing_.restart_fetch;
    }
    for (;;) {
        // A renderer may take a new URI while it plays and still keep playing the stream it
        // has: gmediarender 0.1 passes it over for some seconds after a stream has started
        // (while its pipeline waits for its buffer, which a stream that ffmpeg makes in real time
        // fills slowly), so of two quick seeks it used to play the first. The new stream is
        // there once the renderer asked for it, which starts a transcoder at the target; until
        // then the renderer is told again, each time after a longer wait, for a renderer that is
        // only slow to ask.
        for (int told = 1; server && told < kRestartTells; ++told) {
            const auto deadline = std::chrono::steady_clock::now() + bound * told;
            bool fetched = false;
            for (;;) {
                const pid_t now = server->ffmpeg().last_pid();
                fetched = now != 0 && now != before &&
                          transcoder_start(server->ffmpeg().last_args()) == target;
                if (fetched || std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
                std::unique_lock lk(mu_);
                if (poll_cv_.wait_for(lk, std::chrono::milliseconds(50),
                                      [&] { return end_reported_; })) {
                    end_restart_locked();
                    return;  // the cast ended meanwhile: nothing left to seek
                }
            }
            if (fetched) {
                break;
            }
            auto again = tell_restart(target);
            if (!again) {
                break;  // told once already: the renderer may yet take it
            }
            before = *again;
        }
        std::chrono::seconds next;
        {
            std::lock_guard lk(mu_);
            offset_ = target;
            if (!restart_next_ || end_reported_) {
                end_restart_locked();
                return;
            }
            next = *restart_next_;
            restart_next_.reset();
        }
        auto told = tell_restart(next);
        if (!told) {
            std::lock_guard lk(mu_);
            end_restart_locked();
            return;
        }
        target = next;
        before = *told;
    }
}

void CastSession::end_restart_locked() {
    restarting_ = false;
    restart_next_.reset();
}

bool CastSession::seek_under_way() const {
    std::lock_guard lk(mu_);
    return restarting_;
}

void CastSession::not_seekable(const std::shared_ptr<CastObserver>& obs) {
    if (!obs) {
        return;
    }
    post([obs] {
        obs->show_seekable(false);
        obs->show_note(kSeekNotSupported);
    });
}

Status CastSession::toggle_pause() {
    bool paused;
    {
        std::lock_guard lk(mu_);
        paused = last_status_ == "Paused";
    }
    Status st = paused ? resume() : pause();
    if (st) {
        // What the renderer will report, until it reports: a renderer that sends no events
        // still gets Pause and Play in turn.
        std::lock_guard lk(mu_);
        last_status_ = paused ? "Playing" : "Paused";
    }
    return st;
}

Result<int> CastSession::step_volume(int step) {
    const soapcalls::VolumeRange range = volume_range();
    auto level = cast::step_volume(record_->rendering_control_url, range, step);
    if (!level) {
        return std::unexpected(level.error().error);
    }
    std::shared_ptr<CastObserver> obs;
    {
        std::lock_guard lk(mu_);
        obs = observer_;
    }
    if (obs) {
        post([obs, l = *level] { obs->show_volume(l); });
    }
    return *level;
}

soapcalls::VolumeRange CastSession::volume_range() const {
    std::lock_guard lk(mu_);
    return volume_range_;
}

Status CastSession::toggle_mute() {
    auto m = soapcalls::get_mute(record_->rendering_control_url);
    if (!m) {
        return std::unexpected(m.error());
    }
    if (*m != "0" && *m != "1") {
        return fail("GetMuteSoapCall answer " + *m + " is neither 0 nor 1");
    }
    const bool want = *m == "0";
    if (auto st = soapcalls::set_mute(record_->rendering_control_url, want ? "1" : "0"); !st) {
        return st;
    }
    std::lock_guard lk(mu_);
    muted_ = want;
    if (auto obs = observer_) {
        post([obs, want] { obs->show_mute(want); });
    }
    return {};
}

}  // namespace velza::cast
