#include "cast/seek_restart.h"

#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"

namespace velza::cast {

namespace {

// How often the restart thread looks whether the renderer has fetched the new stream. The fetch
// shows only in the transcoder's pid, which tells no one, so it is looked at (in real time).
constexpr std::chrono::milliseconds kFetchLook{50};

}  // namespace

SeekRestart::SeekRestart(std::shared_ptr<CastState> state, std::shared_ptr<ObserverNotices> notices,
                         std::shared_ptr<soapcalls::CastRecord> record,
                         std::function<std::shared_ptr<httphandlers::MediaServer>()> server)
    : state_(std::move(state)),
      notices_(std::move(notices)),
      record_(std::move(record)),
      server_(std::move(server)) {}

Status SeekRestart::seek(std::chrono::seconds target) {
    {
        std::lock_guard lk(state_->mu);
        state_->awaited_stream.reset();
        if (state_->restarting) {
            next_ = target;
            state_->position.elapsed = target;
            notices_->post([p = state_->position](CastObserver& o) { o.show_position(p); });
            return {};
        }
        state_->restarting = true;
    }
    auto before = tell(target);
    std::lock_guard lk(state_->mu);
    if (!before) {
        end_locked();
        return std::unexpected(before.error());
    }
    // The shown position moves at once; the poll holds it until the restart is done.
    state_->position.elapsed = target;
    notices_->post([p = state_->position](CastObserver& o) { o.show_position(p); });
    std::thread([self = shared_from_this(), target, pid = *before] {
        self->follow(target, pid);
    }).detach();
    return {};
}

std::string SeekRestart::stream_url(std::chrono::seconds target) const {
    // "start=0" too, so that a seek back to the beginning is never the URL the renderer plays
    // already.
    return record_->media_url + "?start=" + std::to_string(target.count());
}

Result<pid_t> SeekRestart::tell(std::chrono::seconds target) {
    auto server = server_();
    const pid_t before = server ? server->ffmpeg().last_pid() : 0;
    if (auto st = record_->replay_from(stream_url(target)); !st) {
        return std::unexpected(st.error());
    }
    return before;
}

void SeekRestart::follow(std::chrono::seconds target, pid_t before) {
    auto server = server_();
    std::chrono::milliseconds bound;
    SteadyClock* clock_of_cast;
    {
        std::lock_guard lk(state_->mu);
        bound = state_->timing.restart_fetch;
        clock_of_cast = &state_->clock();
    }
    SteadyClock& clock = *clock_of_cast;
    for (;;) {
        // A renderer may take a new URI while it plays and still keep playing the stream it
        // has: gmediarender 0.1 passes it over for some seconds after a stream has started
        // (while its pipeline waits for its buffer, which a stream that ffmpeg makes in real time
        // fills slowly), so of two quick seeks it used to play the first. The new stream is
        // there once the renderer asked for it, which starts a transcoder at the target; until
        // then the renderer is told again, each time after a longer wait, for a renderer that is
        // only slow to ask.
        for (int told = 1; server && told < record_->seek_stream_tells; ++told) {
            const auto deadline = clock.now() + bound * told;
            bool fetched = false;
            for (;;) {
                const pid_t now = server->ffmpeg().last_pid();
                fetched = now != 0 && now != before && server->ffmpeg().last_start() == target;
                if (fetched || clock.now() >= deadline) {
                    break;
                }
                std::unique_lock lk(state_->mu);
                if (state_->ended_cv.wait_for(lk, kFetchLook,
                                              [&] { return state_->end_reported; })) {
                    end_locked();
                    return;  // the cast ended meanwhile: nothing left to seek
                }
            }
            if (fetched) {
                break;
            }
            auto again = tell(target);
            if (!again) {
                break;  // told once already: the renderer may yet take it
            }
            before = *again;
        }
        std::chrono::seconds next;
        {
            // A copied video starts on the key frame at or before the target: the position
            // counts from there.
            const double start = server && server->ffmpeg().last_start() == target
                                     ? server->ffmpeg().last_media_start()
                                     : 0;
            std::lock_guard lk(state_->mu);
            state_->offset = start > 0 ? std::chrono::seconds(std::lround(start)) : target;
            if (!next_ || state_->end_reported) {
                await_stream_locked(target, clock.now());
                end_locked();
                return;
            }
            next = *next_;
            next_.reset();
        }
        auto told = tell(next);
        if (!told) {
            std::lock_guard lk(state_->mu);
            end_locked();
            return;
        }
        target = next;
        before = *told;
    }
}

void SeekRestart::await_stream_locked(std::chrono::seconds target, SteadyClock::TimePoint fetched) {
    // The poll shows the target counting up from here until the renderer reports this stream.
    state_->awaited_stream =
        AwaitedStream{.target = target, .fetched = fetched, .uri = stream_url(target)};
}

void SeekRestart::end_locked() {
    state_->restarting = false;
    next_.reset();
}

}  // namespace velza::cast
