// 500 casts started and stopped in a row in one process against one fake renderer, each with a
// media request and a notification, as a desktop session that casts all evening would: threads,
// descriptors and memory must come back to where they stood after the first casts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/timer.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/rig.h"

namespace velza::reliability {
namespace {

using testing::FakeRenderer;

std::string first_subscription(soapcalls::CastRecord& record) {
    return record.subscriptions().states.empty() ? ""
                                                 : record.subscriptions().states.begin()->first;
}

TEST(Soak, FiveHundredCastsInARowLeaveNothingBehind) {
    FakeRenderer renderer;
    testing::TempDir dir;
    const std::string media = dir.write("clip.mp4", std::string(64 * 1024, 'm'));
    const std::string playing = FakeRenderer::last_change_body("PLAYING");

    auto one_cast = [&](int n) {
        SCOPED_TRACE("cast " + std::to_string(n));
        LiveCast cast(renderer.base_url(), media, "video/mp4");
        ASSERT_TRUE(cast.start());
        auto st = cast.record->send_to_renderer("Play1");
        ASSERT_TRUE(st) << st.error().message();
        const std::string sid = first_subscription(*cast.record);
        ASSERT_FALSE(sid.empty());
        auto got = http_request(cast.port(), "GET", "/media.bin", {"Range: bytes=100-1123"});
        EXPECT_EQ(got.status, 206);
        EXPECT_EQ(got.body.size(), 1024u);
        EXPECT_EQ(notify(cast.port(), "/cb", "uuid:" + sid, playing), 200);
        st = cast.record->send_to_renderer("Stop");
        ASSERT_TRUE(st) << st.error().message();
        cast.stop();
        EXPECT_EQ(cast.screen->playing.load(), 1);
    };

    constexpr int kWarmUp = 20;
    // VELZA_SOAK_CASTS makes a longer soak by hand.
    const char* more = std::getenv("VELZA_SOAK_CASTS");
    const int kCasts = more != nullptr ? std::max(kWarmUp + 1, std::atoi(more)) : 500;
    for (int n = 1; n <= kWarmUp; ++n) {
        one_cast(n);
        ASSERT_FALSE(HasFatalFailure());
    }
    drain_timer_actions();
    renderer.clear();
    // Settle: connection threads of the last cast end just after their answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int threads0 = thread_count();
    const int fds0 = fd_count();
    const std::size_t heap0 = heap_bytes();
    const std::size_t rss0 = rss_bytes();

    for (int n = kWarmUp + 1; n <= kCasts; ++n) {
        one_cast(n);
        ASSERT_FALSE(HasFatalFailure());
        if (n % 100 == 0) {
            renderer.clear();  // the fake's own record of requests is not the program's memory
        }
    }
    drain_timer_actions();
    renderer.clear();

    EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, std::chrono::seconds(5)))
        << "threads: " << thread_count() << " after, " << threads0 << " before";
    EXPECT_TRUE(eventually([&] { return fd_count() <= fds0; }, std::chrono::seconds(5)))
        << "descriptors: " << fd_count() << " after, " << fds0 << " before";
    const std::size_t heap1 = heap_bytes();
    const std::size_t rss1 = rss_bytes();
    std::printf("soak: %d casts; heap %zu -> %zu bytes, resident %zu -> %zu KiB\n", kCasts, heap0,
                heap1, rss0 / 1024, rss1 / 1024);
    // 480 casts: a leak of even one small allocation per cast shows as tens of KiB.
    EXPECT_LT(heap1, heap0 + 256 * 1024) << "heap grew by " << (heap1 - heap0) << " bytes";
    if (!sanitized_build()) {
        EXPECT_LT(rss1, rss0 + 16 * 1024 * 1024) << "resident size grew";
    }
    EXPECT_EQ(renderer.requests("Stop").size(), 0u) << "cleared above";
}

}  // namespace
}  // namespace velza::reliability
