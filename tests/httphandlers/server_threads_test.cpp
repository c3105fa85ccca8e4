// The server facility's threading: routes that may block run aside and hold nobody else up,
// stream bodies from a slow source hold no event thread, a stop ends connections that are set
// aside, and every request carries the client's address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "httphandlers/http_server.h"
#include "tests/support/raw_http.h"

namespace velza::httphandlers {
namespace {

using namespace std::chrono_literals;
using velza::testing::request;

// A source that gives one byte at a time, `gap` apart, `count` bytes in all; close ends it.
class SlowStream : public ByteStream {
  public:
    SlowStream(int count, std::chrono::milliseconds gap) : left_(count), gap_(gap) {}
    Result<std::size_t> read(char* buf, std::size_t len) override {
        std::unique_lock lk(mu_);
        if (len == 0 || left_ == 0 || cv_.wait_for(lk, gap_, [&] { return closed_; })) {
            return std::size_t{0};
        }
        --left_;
        buf[0] = 's';
        return std::size_t{1};
    }
    void close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_;
    std::chrono::milliseconds gap_;
    bool closed_ = false;
};

struct Fixture {
    Mux mux;
    std::atomic<int> slow_started{0}, slow_done{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::string last_peer;
    HttpServer server{"127.0.0.1:0",
                      [this](const Request& r, Response& w) { mux.serve_http(r, w); },
                      [this] {
                          ServerOptions o;
                          // One event thread: anything that held it would hold every client.
                          o.threads = 1;
                          o.may_block = [this](const Request& r) { return mux.route_may_block(r); };
                          return o;
                      }()};
    Fixture() {
        mux.handle(
            "/blocks",
            [this](const Request&, Response& w) {
                ++slow_started;
                {
                    std::unique_lock lk(mu);
                    cv.wait(lk, [&] { return release; });
                }
                w.body_bytes("late\n");
                ++slow_done;
            },
            /*may_block=*/true);
        mux.handle("/fast", [this](const Request& r, Response& w) {
            {
                std::lock_guard lk(mu);
                last_peer = r.peer;
            }
            w.body_bytes("fast\n");
        });
        mux.handle("/trickle", [](const Request&, Response& w) {
            w.body_stream(std::make_shared<SlowStream>(20, 50ms));
        });
        mux.handle("/forever", [](const Request&, Response& w) {
            w.body_stream(std::make_shared<SlowStream>(1 << 30, 1h));
        });
    }
    void open() {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
};

TEST(HttpServerThreads, BlockingRoutesAndSlowStreamsHoldNobodyUp) {
    Fixture f;
    ASSERT_TRUE(f.server.listen());
    const int port = f.server.port();
    // More blocked requests than there are side threads, and streams that trickle.
    std::vector<std::thread> blocked;
    std::vector<velza::testing::RawAnswer> late(12);
    for (int i = 0; i < 12; ++i) {
        blocked.emplace_back([&, i] { late[i] = request(port, "GET", "/blocks"); });
    }
    std::vector<std::thread> trickles;
    std::vector<velza::testing::RawAnswer> trickled(4);
    for (int i = 0; i < 4; ++i) {
        trickles.emplace_back([&, i] { trickled[i] = request(port, "GET", "/trickle"); });
    }
    while (f.slow_started < 8) {
        std::this_thread::sleep_for(10ms);
    }
    // Meanwhile the one event thread answers everyone else.
    for (int i = 0; i < 20; ++i) {
        auto a = request(port, "GET", "/fast");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "fast\n");
    }
    {
        std::lock_guard lk(f.mu);
        EXPECT_EQ(f.last_peer, "127.0.0.1");
    }
    f.open();
    for (auto& t : blocked) {
        t.join();
    }
    for (auto& t : trickles) {
        t.join();
    }
    for (const auto& a : late) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "late\n");
    }
    for (const auto& a : trickled) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, std::string(20, 's'));
        EXPECT_TRUE(a.complete);
    }
    f.server.close();
}

TEST(HttpServerThreads, StopEndsConnectionsSetAside) {
    Fixture f;
    ASSERT_TRUE(f.server.listen());
    const int port = f.server.port();
    velza::testing::RawAnswer blocked, forever;
    std::thread a([&] { blocked = request(port, "GET", "/blocks"); });
    std::thread b([&] { forever = request(port, "GET", "/forever"); });
    while (f.slow_started < 1) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    f.server.close();
    const auto t0 = std::chrono::steady_clock::now();
    b.join();
    // The stream's answer ended with the stop (its source closed), well before the client's
    // own 10 s bound.
    EXPECT_EQ(forever.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    f.open();
    a.join();
    EXPECT_NE(blocked.body, "late\n");
    // The handler ran on after the stop; it must be out before the fixture goes.
    while (f.slow_done < 1) {
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace
}  // namespace velza::httphandlers
