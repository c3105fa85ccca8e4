// One cast under load on loopback: 256 connections that keep fetching random ranges of the media
// while the renderer sends 200 notifications a second, for 60 seconds (VELZA_LOAD_SECONDS for a
// longer or shorter run by hand). Every request that should succeed must, nothing may crash, and
// resident memory, heap, threads and descriptors must stay flat from the 10th second to the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/rig.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;

struct Sample {
    double at = 0;  // seconds since the start
    std::size_t rss = 0, heap = 0;
    int fds = 0, threads = 0;
};

// Lets the test bring every client to a halt between two requests, so that the process can be
// measured with nothing in flight.
class Gate {
  public:
    void pass() {
        std::unique_lock lk(mu_);
        if (held_) {
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lk, [&] { return !held_; });
            --waiting_;
        }
    }
    // Holds the gate until `n` workers wait at it (or the wait runs out).
    bool hold(int n, std::chrono::milliseconds wait) {
        std::unique_lock lk(mu_);
        held_ = true;
        return cv_.wait_for(lk, wait, [&] { return waiting_ >= n; });
    }
    void release() {
        std::lock_guard lk(mu_);
        held_ = false;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
};

struct Level {
    int fds = 0, threads = 0;
    std::size_t heap = 0, rss = 0;
};

Level level() {
    return {fd_count(), thread_count(), heap_bytes(), rss_bytes()};
}

// One range request on a fresh connection; checks status, framing and every byte.
// One range request on a fresh connection; checks status, framing and every byte. The body is
// compared as it arrives through a fixed buffer, so the clients' own memory stays small and
// steady and the process's resident size is the server's.
bool fetch_range(int port, const std::string& content, std::mt19937& rng, std::string& why) {
    std::uniform_int_distribution<std::size_t> start_d(0, content.size() - 1);
    const std::size_t a = start_d(rng);
    std::uniform_int_distribution<std::size_t> len_d(
        1, std::min<std::size_t>(256 * 1024, content.size() - a));
    const std::size_t len = len_d(rng);
    const std::string range = std::to_string(a) + "-" + std::to_string(a + len - 1);
    why = "bytes=" + range + ": ";
    const int fd = connect_loopback(port, 20s);
    if (fd < 0) {
        why += "no connection";
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!send_all(fd, "GET /media.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range +
                          "\r\nConnection: close\r\n\r\n")) {
        why += "request not sent";
        return false;
    }
    thread_local std::vector<char> buf(64 * 1024);
    std::string head;
    std::size_t at = 0;  // body bytes checked so far
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why += "read failed or timed out";
            return false;
        }
        if (n == 0) {
            break;
        }
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
            head.append(got);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            got = std::string_view(head).substr(end + 4);
            const std::string body_part(got);
            head.resize(end + 4);
            if (body_part.size() > len - at ||
                std::memcmp(body_part.data(), content.data() + a + at, body_part.size()) != 0) {
                why += "wrong bytes";
                return false;
            }
            at += body_part.size();
            continue;
        }
        if (got.size() > len - at || std::memcmp(got.data(), content.data() + a + at, got.size())) {
            why += "wrong bytes";
            return false;
        }
        at += got.size();
    }
    const std::string want = "Content-Range: bytes " + range + "/" + std::to_string(content.size());
    if (!head.starts_with("HTTP/1.1 206 ") || head.find(want + "\r\n") == std::string::npos) {
        why += "answer " + head.substr(0, head.find("\r\n"));
        return false;
    }
    if (at != len) {
        why += "body of " + std::to_string(at) + " bytes, not " + std::to_string(len);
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
    auto st = cast.record->send_to_renderer("Play1");
    ASSERT_TRUE(st) << st.error().message();
    std::string sid;
    {
        ASSERT_EQ(cast.record->subscriptions().states.size(), 1u);
        sid = "uuid:" + cast.record->subscriptions().states.begin()->first;
    }

    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    std::atomic<long> ranges_ok{0}, ranges_failed{0}, notes_ok{0}, notes_failed{0}, scheduled{0},
        skipped{0};
    std::mutex why_mu;
    std::string first_why;
    auto failed = [&](const std::string& why) {
        std::lock_guard lk(why_mu);
        if (first_why.empty()) {
            first_why = why;
        }
    };

    Gate gate;
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            std::mt19937 rng(1000 + i);
            std::string why;
            while (!done) {
                gate.pass();
                if (done) {
                    break;
                }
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
    constexpr int kNotifiers = 16;
    for (int k = 0; k < kNotifiers; ++k) {
        notifiers.emplace_back([&, k] {
            const auto period =
                std::chrono::microseconds(1'000'000 * kNotifiers / kNotifyPerSecond);
            auto next = t0 + std::chrono::microseconds(period.count() * k / kNotifiers);
            // A notifier that falls behind on a busy machine (or under a sanitizer) catches up,
            // but drops a slot that is more than a second late, so the run keeps its length; the
            // rate reached is printed.
            for (long n = k; next < end; ++n, next += period) {
                ++scheduled;
                std::this_thread::sleep_until(next);
                gate.pass();
                if (std::chrono::steady_clock::now() > next + 1s) {
                    ++skipped;
                    continue;
                }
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
    std::optional<Level> base;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1s);
        if (!base && std::chrono::steady_clock::now() - t0 >= 10s) {
            // The level at the 10th second, with every client halted between two requests and
            // the server's connection threads given a moment to end.
            EXPECT_TRUE(gate.hold(kConnections + kNotifiers, 20s));
            std::this_thread::sleep_for(300ms);
            base = level();
            gate.release();
        }
        Sample s;
        s.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.rss = rss_bytes();
        s.heap = heap_bytes();
        s.fds = fd_count();
        s.threads = thread_count();
        samples.push_back(s);
    }
    for (auto& t : notifiers) {
        t.join();
    }
    // The level at the end, measured the same way.
    EXPECT_TRUE(gate.hold(kConnections, 20s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(base.has_value());
    const bool fds_back = eventually([&] { return fd_count() <= base->fds; }, 5s);
    const bool threads_back = eventually([&] { return thread_count() <= base->threads; }, 5s);
    const Level last = level();
    done = true;
    gate.release();
    for (auto& t : clients) {
        t.join();
    }
    std::printf(
        "load: %ld ranges, %ld notifications (%.0f a second; %ld slots dropped) in %d s; "
        "%ld and %ld failed\n",
        ranges_ok.load(), notes_ok.load(), static_cast<double>(notes_ok.load()) / seconds,
        skipped.load(), seconds, ranges_failed.load(), notes_failed.load());
    EXPECT_EQ(ranges_failed.load(), 0) << first_why;
    EXPECT_EQ(notes_failed.load(), 0) << first_why;
    EXPECT_GT(ranges_ok.load(), kConnections);
    // Every notification sent was accepted.
    EXPECT_EQ(notes_ok.load() + skipped.load(), scheduled.load());
    EXPECT_GT(notes_ok.load(), 0);
    EXPECT_GT(cast.screen->playing.load(), 0);
    EXPECT_GT(cast.screen->paused.load(), 0);
    EXPECT_EQ(cast.screen->fini.load(), 0);

    // Flat from the 10th second to the end: with nothing in flight again (the cast still on),
    // the process holds what it held then. Resident size and heap get room for caches and
    // allocator slack only.
    EXPECT_TRUE(fds_back) << "descriptors: " << last.fds << " at the end, " << base->fds
                          << " at 10 s";
    EXPECT_TRUE(threads_back) << "threads: " << last.threads << " at the end, " << base->threads
                              << " at 10 s";
    std::size_t rss_peak = 0, heap_peak = 0;
    int fd_peak = 0, thread_peak = 0;
    for (const auto& s : samples) {
        rss_peak = std::max(rss_peak, s.rss);
        heap_peak = std::max(heap_peak, s.heap);
        fd_peak = std::max(fd_peak, s.fds);
        thread_peak = std::max(thread_peak, s.threads);
    }
    std::printf(
        "load: at 10 s / at the end / peak: fds %d/%d/%d, threads %d/%d/%d, heap %zu/%zu/%zu "
        "KiB, rss %zu/%zu/%zu KiB\n",
        base->fds, last.fds, fd_peak, base->threads, last.threads, thread_peak, base->heap / 1024,
        last.heap / 1024, heap_peak / 1024, base->rss / 1024, last.rss / 1024, rss_peak / 1024);
    EXPECT_LE(last.heap, base->heap + 4 * 1024 * 1024);
    if (!sanitized_build()) {
        EXPECT_LE(last.rss, base->rss + 32 * 1024 * 1024);
    }
    st = cast.record->send_to_renderer("Stop");
    EXPECT_TRUE(st) << st.error().message();
    cast.stop();
}

}  // namespace
}  // namespace velza::reliability
