#pragma once
// One cast's media server on 127.0.0.1 at a free port, serving on a thread of its own as the
// session runs it, for the tests of the media server's routes and of the transcoder behind them.
// Header only: it needs the httphandlers library, which only those test binaries link.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"
#include "tests/support/raw_http.h"

namespace velza::testing {

// What the callback route told the screen, in order ("Fini" for the end of playback).
class RecordingScreen : public httphandlers::EventSink {
  public:
    void show_status(const std::string& status) override {
        std::lock_guard lk(mu_);
        calls_.push_back(status);
    }
    void playback_ended() override {
        std::lock_guard lk(mu_);
        calls_.push_back("Fini");
    }
    void follow_volume(long long level) override {
        std::lock_guard lk(mu_);
        calls_.push_back("volume " + std::to_string(level));
    }
    void follow_mute(bool muted) override {
        std::lock_guard lk(mu_);
        calls_.push_back(muted ? "muted" : "unmuted");
    }
    std::vector<std::string> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> calls_;  // guarded by mu_
};

struct ServedCast {
    std::shared_ptr<soapcalls::CastRecord> record = soapcalls::make_cast_record();
    std::shared_ptr<httphandlers::MediaServer> srv = httphandlers::make_media_server("127.0.0.1:0");
    std::shared_ptr<RecordingScreen> screen = std::make_shared<RecordingScreen>();
    StartSignal started;
    std::thread thread;
    std::atomic<bool> returned{false};
    Status result;
    int port = 0;

    // The media at /`media_name` (escaped as in a URL), the subtitles `subs` ("" for none), or
    // the text of `subtitles_text` in their place; `adjust` sets more of the record before it is
    // shared with the server.
    ServedCast(httphandlers::MediaValue media, std::string subs,
               std::string media_type = "video/mp4", bool seekable = true, bool transcode = false,
               std::shared_ptr<RecordingScreen> with_screen = nullptr,
               const std::string& media_name = "media%20file.mp4",
               std::shared_ptr<httphandlers::SubtitlesFeed> subtitles_text = nullptr,
               const std::function<void(soapcalls::CastRecord&)>& adjust = {}) {
        if (subtitles_text) {
            srv->use_subtitles(std::move(subtitles_text));
        }
        if (with_screen) {
            screen = std::move(with_screen);
        }
        record->media_url = "http://127.0.0.1:1/" + media_name;
        record->subtitles_url = "http://127.0.0.1:1/subs.srt";
        record->callback_url = "http://127.0.0.1:1/cbk";
        record->media_type = std::move(media_type);
        record->seekable = seekable;
        record->transcode = transcode;
        if (adjust) {
            adjust(*record);
        }
        thread = std::thread([this, m = std::move(media), s = std::move(subs)]() mutable {
            result = srv->serve(started, std::move(m), std::move(s), record, screen);
            returned = true;
        });
        EXPECT_TRUE(started.wait());
        port = srv->port();
    }
    ~ServedCast() { stop(); }
    ServedCast(const ServedCast&) = delete;
    ServedCast& operator=(const ServedCast&) = delete;

    void stop() {
        srv->stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
    RawAnswer get(const std::string& method, const std::string& target,
                  const std::vector<std::string>& extra = {}, const std::string& body = "") {
        return request(port, method, target, extra, body);
    }
};

}  // namespace velza::testing
