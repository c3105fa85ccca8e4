// One cast under load on loopback: 256 connections that keep fetching random ranges of the media
// while the renderer sends 200 notifications a second, for 60 seconds (VELZA_LOAD_SECONDS for a
// longer or shorter run by hand). Every request that should succeed must, nothing may crash, and
// resident memory, heap, threads and descriptors must stay flat from the 10th second to the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "tests/reliability/rig.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;

struct Sample {
    double at = 0;  // seconds since the start
    std::size_t rss = 0, heap = 0;
    int fds = 0, threads = 0;
};

// One range request on a fresh connection; checks status, framing and every byte.
bool fetch_range(int port, const std::string& content, std::mt19937& rng, std::string& why) {
    std::uniform_int_distribution<std::size_t> start_d(0, content.size() - 1);
    const std::size_t a = start_d(rng);
    std::uniform_int_distribution<std::size_t> len_d(
        1, std::min<std::size_t>(256 * 1024, content.size() - a));
    const std::size_t len = len_d(rng);
    const std::string range =
        "Range: bytes=" + std::to_string(a) + "-" + std::to_string(a + len - 1);
    Answer got = http_request(port, "GET", "/media.bin", {range}, "", 20s);
    if (got.status != 206 || !got.closed) {
        why = range + ": status " + std::to_string(got.status) + (got.closed ? "" : ", not closed");
        return false;
    }
    const std::string want_cr = "bytes " + std::to_string(a) + "-" + std::to_string(a + len - 1) +
                                "/" + std::to_string(content.size());
    if (got.header("Content-Range") != want_cr || got.body.size() != len ||
        std::memcmp(got.body.data(), content.data() + a, len) != 0) {
        why = range + ": wrong bytes (" + std::to_string(got.body.size()) + " of " +
              std::to_string(len) + ")";
        return false;
    }
    return true;
}

TEST(Load, RangesAndNotificationsForAMinuteStayFlat) {
    const char* env = std::getenv("VELZA_LOAD_SECONDS");
    const int seconds = env != nullptr ? std::max(12, std::atoi(env)) : 60;
    constexpr int kConnections = 256;
    constexpr int kNotifyPerSecond = 200;

    testing::TempDir dir;
    std::string content(8 * 1024 * 1024, '\0');
    std::mt19937 fill(7);
    for (auto& c : content) {
        c = static_cast<char>(fill());
    }
    const std::string media = dir.write("clip.mp4", content);

    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), media, "video/mp4");
    ASSERT_TRUE(cast.start());
    auto st = cast.tv->SendtoTV("Play1");
    ASSERT_TRUE(st) << st.error().message();
    std::string sid;
    {
        std::shared_lock lk(cast.tv->mutex());
        ASSERT_EQ(cast.tv->MediaRenderersStates.size(), 1u);
        sid = "uuid:" + cast.tv->MediaRenderersStates.begin()->first;
    }

    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    std::atomic<long> ranges_ok{0}, ranges_failed{0}, notes_ok{0}, notes_failed{0};
    std::mutex why_mu;
    std::string first_why;
    auto failed = [&](const std::string& why) {
        std::lock_guard lk(why_mu);
        if (first_why.empty()) {
            first_why = why;
        }
    };

    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            std::mt19937 rng(1000 + i);
            std::string why;
            while (std::chrono::steady_clock::now() < end) {
                if (fetch_range(cast.port(), content, rng, why)) {
                    ++ranges_ok;
                } else {
                    ++ranges_failed;
                    failed(why);
                }
            }
        });
    }
    // The notifications: PLAYING and PAUSED_PLAYBACK by turns, all of them accepted (200).
    const std::string bodies[] = {FakeRenderer::last_change_body("PLAYING"),
                                  FakeRenderer::last_change_body("PAUSED_PLAYBACK")};
    std::vector<std::thread> notifiers;
    constexpr int kNotifiers = 4;
    for (int k = 0; k < kNotifiers; ++k) {
        notifiers.emplace_back([&, k] {
            const auto period =
                std::chrono::microseconds(1'000'000 * kNotifiers / kNotifyPerSecond);
            auto next = t0 + std::chrono::microseconds(period.count() * k / kNotifiers);
            for (long n = k; next < end; ++n, next += period) {
                std::this_thread::sleep_until(next);
                int status = notify(cast.port(), "/cb", sid, bodies[n % 2]);
                if (status == 200) {
                    ++notes_ok;
                } else {
                    ++notes_failed;
                    failed("NOTIFY answered " + std::to_string(status));
                }
            }
        });
    }

    std::vector<Sample> samples;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1s);
        Sample s;
        s.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.rss = rss_bytes();
        s.heap = heap_bytes();
        s.fds = fd_count();
        s.threads = thread_count();
        samples.push_back(s);
    }
    for (auto& t : clients) {
        t.join();
    }
    for (auto& t : notifiers) {
        t.join();
    }
    st = cast.tv->SendtoTV("Stop");
    EXPECT_TRUE(st) << st.error().message();
    cast.stop();

    std::printf("load: %ld ranges, %ld notifications in %d s (%ld and %ld failed)\n",
                ranges_ok.load(), notes_ok.load(), seconds, ranges_failed.load(),
                notes_failed.load());
    EXPECT_EQ(ranges_failed.load(), 0) << first_why;
    EXPECT_EQ(notes_failed.load(), 0) << first_why;
    EXPECT_GT(ranges_ok.load(), kConnections);
    // At the rate asked for, give or take the last period.
    EXPECT_GE(notes_ok.load(), static_cast<long>(kNotifyPerSecond) * (seconds - 1));
    EXPECT_GT(cast.screen->playing.load(), 0);
    EXPECT_GT(cast.screen->paused.load(), 0);
    EXPECT_EQ(cast.screen->fini.load(), 0);

    // Flat from the 10th second: the second half of the run holds no more than the first
    // stretch after the 10th second did, beyond the noise of requests in flight.
    std::vector<Sample> early, late;
    for (const auto& s : samples) {
        if (s.at >= 10 && s.at < 10 + (seconds - 10) / 2.0) {
            early.push_back(s);
        } else if (s.at >= 10 + (seconds - 10) / 2.0) {
            late.push_back(s);
        }
    }
    ASSERT_FALSE(early.empty());
    ASSERT_FALSE(late.empty());
    auto peak = [](const std::vector<Sample>& v, auto field) {
        std::remove_cvref_t<decltype(v[0].*field)> m = 0;
        for (const auto& s : v) {
            m = std::max(m, s.*field);
        }
        return m;
    };
    const int fd_early = peak(early, &Sample::fds), fd_late = peak(late, &Sample::fds);
    const int th_early = peak(early, &Sample::threads), th_late = peak(late, &Sample::threads);
    const std::size_t heap_early = peak(early, &Sample::heap),
                      heap_late = peak(late, &Sample::heap);
    const std::size_t rss_early = peak(early, &Sample::rss), rss_late = peak(late, &Sample::rss);
    std::printf(
        "load: peaks early/late: fds %d/%d, threads %d/%d, heap %zu/%zu KiB, rss %zu/%zu KiB\n",
        fd_early, fd_late, th_early, th_late, heap_early / 1024, heap_late / 1024, rss_early / 1024,
        rss_late / 1024);
    // Each connection in flight holds a descriptor on both ends and a server thread.
    EXPECT_LE(fd_late, fd_early + 64);
    EXPECT_LE(th_late, th_early + 64);
    EXPECT_LE(heap_late, heap_early + 8 * 1024 * 1024);
    if (!sanitized_build()) {
        EXPECT_LE(rss_late, rss_early + 32 * 1024 * 1024);
    }
}

}  // namespace
}  // namespace velza::reliability
