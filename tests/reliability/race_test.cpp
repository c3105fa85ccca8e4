// Races between the threads of one cast, run under ThreadSanitizer too (scripts/tsan.sh): a
// storm of notifications on the real callback route while renewals fire and Stop runs, and two
// transcoded GETs racing stop. A data race here is a fault even when every assertion holds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/timer.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/media_clip.h"
#include "tests/support/rig.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;

TEST(Race, CallbackStormWhileRenewalsFireAndStopRuns) {
    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), std::string("/nonexistent"), "video/mp4");
    // Renewals every few milliseconds instead of minutes, on the real timer facility.
    cast.record->arm_timer = [](std::chrono::milliseconds, std::function<void()> action) {
        return velza::after(3ms, std::move(action));
    };
    ASSERT_TRUE(cast.start());
    ASSERT_TRUE(cast.record->send_to_renderer("Play1"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cast.record->subscribe(""));
    }
    const std::vector<std::string> sids = {"uuid:fake-sid-1", "uuid:fake-sid-2", "fake-sid-3",
                                           "uuid:fake-sid-4", "uuid:zombie",     ""};
    const std::string bodies[] = {FakeRenderer::last_change_body("PLAYING"),
                                  FakeRenderer::last_change_body("STOPPED"),
                                  FakeRenderer::last_change_body("PAUSED_PLAYBACK"),
                                  FakeRenderer::last_change_body("TRANSITIONING"), "<junk"};

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, odd{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 8; ++t) {
        storm.emplace_back([&, t] {
            for (unsigned n = t; !stop; ++n) {
                int status = notify(cast.port(), "/cb", sids[n % sids.size()], bodies[n % 5]);
                if (status == 200 || status == 404) {
                    ++answered;
                } else {
                    ++odd;
                }
            }
        });
    }
    // A volume poll and pause/resume from the front end at the same time.
    std::thread front([&] {
        while (!stop) {
            (void)soapcalls::get_mute(cast.record->rendering_control_url);
            (void)cast.record->send_to_renderer("Pause");
            (void)cast.record->send_to_renderer("Play");
        }
    });

    ASSERT_TRUE(renderer.wait_for_requests(60, 20s)) << "renewals fired";
    auto st = cast.record->send_to_renderer("Stop");
    // An unsubscription may meet a subscription that a STOPPED notification ended meanwhile;
    // the fake answers every UNSUBSCRIBE, so Stop itself succeeds.
    EXPECT_TRUE(st) << st.error().message();
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& t : storm) {
        t.join();
    }
    front.join();
    cast.stop();
    drain_timer_actions();

    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(odd.load(), 0) << "every notification is answered 200 or 404";
    {
        auto after = cast.record->subscriptions();
        EXPECT_TRUE(after.renewals.empty()) << "no renewal chain outlives the Stop";
        for (const auto& [id, state] : after.states) {
            EXPECT_TRUE(cast.record->stop_ends_cast(id).has_value()) << id;
        }
    }
    // Nothing more goes to the renderer once the cast has stopped.
    std::size_t settled = renderer.requests().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(renderer.requests().size(), settled);
}

// A screen that stops the server when the renderer has stopped, as the desktop does. It holds
// the server weakly: the server's callback route holds the screen.
struct StoppingScreen : CountingScreen {
    std::weak_ptr<httphandlers::MediaServer> srv;
    void playback_ended() override {
        CountingScreen::playback_ended();
        if (auto s = srv.lock()) {
            s->stop();
        }
    }
};

TEST(Race, StopFromTheCallbackRefusesConnectionsOnceStartServerReturns) {
    // serve returning is the front end's sign that the server is gone: from then on no
    // connection may be taken, even when the stop came from one of the server's own threads.
    FakeRenderer renderer;
    const std::string stopped = FakeRenderer::last_change_body("STOPPED");
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto record = soapcalls::make_cast_record();
        record->media_url = "http://127.0.0.1:1/media.bin";
        record->subtitles_url = "http://127.0.0.1:1/subs.srt";
        record->callback_url = "http://127.0.0.1:1/cb";
        record->av_transport_event_url = renderer.event_url();
        record->add_subscription_state("abc");
        record->let_stop_end_cast("abc");
        auto srv = httphandlers::make_media_server("127.0.0.1:0");
        auto screen = std::make_shared<StoppingScreen>();
        screen->srv = srv;
        StartSignal started;
        std::atomic<bool> returned{false}, taken{false};
        std::thread server([&] {
            (void)srv->serve(started, std::string("/nonexistent"), "", record, screen);
            // At once, as a front end would start its next cast.
            const int fd = connect_loopback(srv->port(), 1s);
            taken = fd >= 0;
            if (fd >= 0) {
                ::close(fd);
            }
            returned = true;
        });
        ASSERT_TRUE(started.wait());
        const int port = srv->port();
        std::thread sender([&] { (void)notify(port, "/cb", "uuid:abc", stopped); });
        ASSERT_TRUE(eventually([&] { return returned.load(); }, 5s));
        EXPECT_FALSE(taken.load()) << "a connection was taken after StartServer returned";
        sender.join();
        server.join();
        EXPECT_EQ(screen->fini.load(), 1);
    }
}

TEST(Race, TwoTranscodedGetsRacingStopServer) {
    const std::string& clip = test_clip();
    ASSERT_FALSE(clip.empty());
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LiveCast cast("http://127.0.0.1:1", clip, "video/mp4", true);
        ASSERT_TRUE(cast.start());
        std::atomic<int> ended{0};
        auto get = [&] {
            Answer a = http_request(cast.port(), "GET", "/media.bin", {}, "", 10s);
            // Cut off or whole, the answer is a 200 (or nothing, when the stop came first).
            EXPECT_TRUE(a.status == 200 || a.status == 0) << a.status;
            ++ended;
        };
        std::thread first(get), second(get);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        const auto t0 = std::chrono::steady_clock::now();
        cast.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "StopServer returns promptly";
        first.join();
        second.join();
        EXPECT_EQ(ended.load(), 2);
        EXPECT_TRUE(eventually([] { return ffmpeg_children() == 0; }, 5s))
            << "no transcoder outlives the server";
    }
}

}  // namespace
}  // namespace velza::reliability
