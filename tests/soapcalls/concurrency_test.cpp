// Notifications, renewals and Stop at once on one cast record, as the server threads, the timer
// threads and the front end produce them. Run under ThreadSanitizer too: a race here is a fault
// even when the assertions hold.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/timer.h"
#include "tests/support/cast_fixture.h"

namespace velza::soapcalls {
namespace {

using castfixture::cast_to;
using testing::FakeRenderer;

TEST(Concurrency, NotificationsRenewalsAndStopAtOnce) {
    FakeRenderer renderer;
    auto record = cast_to(renderer, nullptr);
    record->arm_timer = [](std::chrono::milliseconds, std::function<void()> action) {
        return velza::after(std::chrono::milliseconds(3), std::move(action));
    };
    ASSERT_TRUE(record->send_to_renderer("Play1"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(record->subscribe(""));
    }
    std::vector<std::string> ids = {"fake-sid-1", "fake-sid-2", "fake-sid-3", "fake-sid-4",
                                    "zombie"};
    const std::string bodies[] = {FakeRenderer::last_change_body("PLAYING"),
                                  FakeRenderer::last_change_body("STOPPED"),
                                  FakeRenderer::last_change_body("PAUSED_PLAYBACK")};

    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 4; ++t) {
        notifiers.emplace_back([&, t] {
            for (unsigned n = t; !stop; ++n) {
                // What the callback route does with one notification.
                const std::string& id = ids[n % ids.size()];
                std::string body = bodies[n % 3];
                for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
                    for (std::size_t at; (at = body.find(from)) != std::string::npos;) {
                        body.replace(at, std::string_view(from).size(), to);
                    }
                }
                auto parsed = parse_event_notification(body);
                ASSERT_TRUE(parsed);
                switch (record->take_event(id, *parsed, n)) {
                    case EventVerdict::Taken:
                        ++accepted;
                        break;
                    case EventVerdict::Ended:
                        ++accepted;
                        (void)record->unsubscribe(id);
                        break;
                    default:
                        break;
                }
                // A snapshot taken while the other threads write: every state in it is whole,
                // one of those the renderer sent (a torn copy would show anything).
                for (const auto& [sid, state] : record->subscriptions().states) {
                    bool sent = state.transport_state.empty() ||
                                state.transport_state == "PLAYING" ||
                                state.transport_state == "STOPPED" ||
                                state.transport_state == "PAUSED_PLAYBACK";
                    EXPECT_TRUE(sent) << sid << ": " << state.transport_state;
                }
            }
        });
    }
    // An accepted STOPPED on one subscription unsubscribes it from a server thread.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)record->unsubscribe("fake-sid-2");
    });

    ASSERT_TRUE(renderer.wait_for_requests(20, std::chrono::seconds(20))) << "renewals fired";
    auto st = record->send_to_renderer("Stop");
    EXPECT_TRUE(st) << st.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : notifiers) {
        t.join();
    }
    ender.join();
    drain_timer_actions();

    EXPECT_GT(accepted.load(), 0);
    auto after = record->subscriptions();
    EXPECT_TRUE(after.renewals.empty()) << "no renewal chain outlives the Stop";
    EXPECT_TRUE(after.renewals_closed);
    EXPECT_TRUE(after.states.empty());
    for (const char* id : {"fake-sid-1", "fake-sid-2", "fake-sid-3", "fake-sid-4"}) {
        EXPECT_FALSE(record->stop_ends_cast(id)) << id << " is forgotten";
    }
    std::size_t settled = renderer.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(renderer.requests().size(), settled);
    EXPECT_EQ(FakeRenderer::key_of(renderer.requests("Stop").at(0)), "Stop");
}

}  // namespace
}  // namespace velza::soapcalls
