// Faults a cast meets in the field, each of which must end as the program promises or with a
// clear error within a bound, never with a crash or a hang: a renderer that vanishes (refused
// connections; dropped packets in a private network namespace), a client that hangs up
// mid-transfer again and again, ffmpeg killed mid-stream, the listen port taken, a renderer that
// answers byte by byte, one that stays silent, one that never ends its body, and one that answers
// Stop with 503 and "Retry-After: 999999".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/retry_client.h"
#include "base/timer.h"
#include "soapcalls/description.h"
#include "soapcalls/soap_call.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/rig.h"
#include "tests/support/skipping_clock.h"
#include "tests/support/taken_port.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;
using testing::FixtureReply;
using Clock = std::chrono::steady_clock;

bool starts(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string message(const Status& st) {
    return st ? "" : st.error().message();
}

// Renewal timers recorded, never fired: the faults below are met by the front end's calls.
void no_renewals(soapcalls::CastRecord& record) {
    record.arm_timer = [](std::chrono::milliseconds, std::function<void()>) {
        struct Idle : Timer {
            bool stop() override { return true; }
        };
        return std::shared_ptr<Timer>(std::make_shared<Idle>());
    };
}

TEST(Faults, RendererVanishesMidCastConnectionsRefused) {
    auto renderer = std::make_unique<FakeRenderer>();
    LiveCast cast(renderer->base_url(), std::string("/nonexistent"), "video/mp4");
    no_renewals(*cast.record);
    ASSERT_TRUE(cast.start());
    ASSERT_TRUE(cast.record->send_to_renderer("Play1"));
    std::string id;
    { id = cast.record->subscriptions().states.begin()->first; }
    renderer.reset();  // the renderer is switched off: its port now refuses connections

    const auto t0 = Clock::now();
    auto st = cast.record->send_to_renderer("Pause");
    ASSERT_FALSE(st);
    EXPECT_TRUE(starts(message(st),
                       "SendtoTV Play/Stop/Pause action error: "
                       "AVTransportActionSoapCall Do POST error: "))
        << message(st);
    EXPECT_NE(message(st).find("connection refused"), std::string::npos) << message(st);
    auto mute = soapcalls::get_mute(cast.record->rendering_control_url);
    ASSERT_FALSE(mute);
    EXPECT_TRUE(starts(mute.error().message(), "GetMuteSoapCall Do POST error: "));
    auto volume = soapcalls::set_volume(cast.record->rendering_control_url, "20");
    ASSERT_FALSE(volume);
    EXPECT_TRUE(starts(volume.error().message(), "SetMuteSoapCall Do POST error: "));
    // Stop: the unsubscription is the first call and it fails; the rest is left as it stands.
    st = cast.record->send_to_renderer("Stop");
    ASSERT_FALSE(st);
    EXPECT_TRUE(starts(message(st),
                       "SendtoTV unsubscribe call error: UnsubscribeSoapCall Do "
                       "UNSUBSCRIBE error: "))
        << message(st);
    EXPECT_LT(Clock::now() - t0, 5s) << "refused connections fail at once";
    // The subscription's state is gone all the same: its notifications are refused.
    EXPECT_EQ(notify(cast.port(), "/cb", "uuid:" + id, FakeRenderer::last_change_body("PLAYING")),
              404);

    // A renewal that meets the vanished renderer gives up after its tries and waits (1, 2, 4 s).
    const auto t1 = Clock::now();
    st = cast.record->subscribe(id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(starts(message(st), "SubscribeSoapCall Do SUBSCRIBE error: SUBSCRIBE "))
        << message(st);
    EXPECT_NE(message(st).find("giving up after 4 attempt(s)"), std::string::npos);
    EXPECT_LT(Clock::now() - t1, 15s);
    cast.stop();
}

// --- a renderer behind a link that drops every packet (needs root) ---

bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs fn on a thread of its own inside the named network namespace: sockets made there belong
// to that namespace for good.
template <typename F>
auto in_namespace(const std::string& ns, F fn) {
    return std::async(std::launch::async, [ns, fn]() mutable {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        return fn();
    });
}

struct Lab {
    std::string record = "vrel-tv-" + std::to_string(::getpid());
    std::string cp = "vrel-cp-" + std::to_string(::getpid());
    bool up = false;
    Lab() {
        up = sh("ip netns add " + record) && sh("ip netns add " + cp) &&
             sh("ip link add rtv0 netns " + record + " type veth peer name rcp0 netns " + cp) &&
             sh("ip -n " + record + " addr add 10.213.0.1/24 dev rtv0") &&
             sh("ip -n " + cp + " addr add 10.213.0.2/24 dev rcp0") &&
             sh("ip -n " + record + " link set lo up") && sh("ip -n " + cp + " link set lo up") &&
             sh("ip -n " + record + " link set rtv0 up") && sh("ip -n " + cp + " link set rcp0 up");
    }
    ~Lab() {
        sh("ip netns del " + record);
        sh("ip netns del " + cp);
    }
};

TEST(Faults, RendererVanishesMidCastPacketsDropped) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    Lab lab;
    ASSERT_TRUE(lab.up) << "could not make the network lab";
    // A renderer in its own namespace: the subscription is granted, every call answered.
    auto renderer =
        in_namespace(lab.record, [] {
            return std::make_shared<testing::HttpFixture>(
                [](const testing::RecordedRequest& r) {
                    FixtureReply reply;
                    if (r.method == "SUBSCRIBE") {
                        reply.headers = {{"SID", "uuid:lab-1"}, {"TIMEOUT", "Second-1800"}};
                    }
                    return reply;
                },
                "10.213.0.1", 0);
        }).get();
    const std::string base = "http://10.213.0.1:" + std::to_string(renderer->port());

    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = base + "/AVTransport/control";
    record->av_transport_event_url = base + "/AVTransport/event";
    record->rendering_control_url = base + "/RenderingControl/control";
    record->callback_url = "http://10.213.0.2:3500/cb";
    record->media_url = "http://10.213.0.2:3500/media.mp4";
    record->media_type = "video/mp4";
    no_renewals(*record);
    // Give up on an unanswered connection after two SYN retries (about 3 s) rather than the
    // usual two minutes, so the test sees the end of a connect that meets silence.
    ASSERT_TRUE(sh("ip netns exec " + lab.cp + " sysctl -w net.ipv4.tcp_syn_retries=1"));

    auto outcome = in_namespace(lab.cp, [record, &lab] {
        std::vector<std::string> out;
        auto st = record->send_to_renderer("Play1");
        out.push_back(st ? "ok" : st.error().message());
        // From here on the renderer's frames go to a hardware address nobody has: dropped.
        sh("ip -n " + lab.cp +
           " neigh replace 10.213.0.1 lladdr 02:00:00:00:00:99 dev rcp0 nud permanent");
        const auto t0 = Clock::now();
        st = record->send_to_renderer("Pause");
        out.push_back(st ? "ok" : st.error().message());
        auto mute = soapcalls::get_mute(record->rendering_control_url);
        out.push_back(mute ? "ok" : mute.error().message());
        st = record->send_to_renderer("Stop");
        out.push_back(st ? "ok" : st.error().message());
        out.push_back(std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()));
        return out;
    });
    ASSERT_EQ(outcome.wait_for(120s), std::future_status::ready) << "a call hung";
    auto out = outcome.get();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "ok");
    EXPECT_TRUE(starts(out[1], "SendtoTV Play/Stop/Pause action error: ")) << out[1];
    EXPECT_TRUE(starts(out[2], "GetMuteSoapCall Do POST error: ")) << out[2];
    EXPECT_TRUE(starts(out[3], "SendtoTV unsubscribe call error: ")) << out[3];
    std::printf("dropped packets: three calls failed within %s s\n", out[4].c_str());
}

// --- the media server's side ---

TEST(Faults, ClientHangsUpMidTransferAThousandTimes) {
    testing::TempDir dir;
    std::string content(4 * 1024 * 1024, 'v');
    const std::string media = dir.write("clip.mp4", content);
    FakeRenderer renderer;
    LiveCast cast(renderer.base_url(), media, "video/mp4");
    ASSERT_TRUE(cast.start());
    const int fds0 = fd_count();
    const int threads0 = thread_count();

    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int n; (n = next++) < 1000;) {
                int fd = connect_loopback(cast.port(), 5s);
                ASSERT_GE(fd, 0);
                std::string req = "GET /media.bin HTTP/1.1\r\nHost: x\r\n";
                if (n % 5 == 4) {
                    // A notification cut off in the middle of its body.
                    req =
                        "NOTIFY /cb HTTP/1.1\r\nHost: x\r\nSID: uuid:x\r\n"
                        "Content-Length: 1000\r\n\r\n<e:propertyset>";
                    ASSERT_TRUE(send_all(fd, req));
                    ::close(fd);
                    continue;
                }
                if (n % 3 == 1) {
                    req += "Range: bytes=" + std::to_string(rng() % 1000000) + "-\r\n";
                }
                req += "\r\n";
                ASSERT_TRUE(send_all(fd, req));
                char buf[8192];
                const int reads = static_cast<int>(rng() % 4);
                for (int i = 0; i < reads; ++i) {
                    (void)::recv(fd, buf, sizeof buf, 0);
                }
                if (n % 2 == 0) {
                    // Reset rather than close: the server's next write fails at once.
                    linger lg{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // The server still serves the whole media, and no connection is left behind.
    Answer whole = http_request(cast.port(), "GET", "/media.bin", {}, "", 20s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), content.size());
    EXPECT_EQ(notify(cast.port(), "/cb", "uuid:nobody", FakeRenderer::last_change_body("PLAYING")),
              404);
    EXPECT_TRUE(eventually([&] { return fd_count() <= fds0; }, 10s))
        << fd_count() << " descriptors, " << fds0 << " before";
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, 10s))
        << thread_count() << " threads, " << threads0 << " before";
    cast.stop();
}

TEST(Faults, FfmpegKilledMidStream) {
    const std::string& clip = test_clip();
    ASSERT_FALSE(clip.empty());
    LiveCast cast("http://127.0.0.1:1", clip, "video/mp4", true);
    ASSERT_TRUE(cast.start());
    int fd = connect_loopback(cast.port(), 10s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /media.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[8192];
    while (got.find("FLV") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "the transcoded answer began";
        got.append(buf, static_cast<std::size_t>(n));
    }
    const pid_t pid = cast.srv->ffmpeg().last_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The answer ends where ffmpeg stopped writing: the connection closes, well before the clip's
    // three seconds would have.
    const auto t0 = Clock::now();
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    EXPECT_LT(Clock::now() - t0, 5s);
    ::close(fd);
    EXPECT_TRUE(eventually([] { return ffmpeg_children() == 0; }, 5s)) << "the killed one reaped";
    // The next request starts a transcoder of its own.
    int fd2 = connect_loopback(cast.port(), 10s);
    ASSERT_TRUE(send_all(fd2, "GET /media.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string again;
    for (ssize_t n;
         again.find("FLV") == std::string::npos && (n = ::recv(fd2, buf, sizeof buf, 0)) > 0;) {
        again.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(again.find("FLV"), std::string::npos);
    EXPECT_NE(cast.srv->ffmpeg().last_pid(), pid);
    ::close(fd2);
    cast.stop();
    EXPECT_TRUE(eventually([] { return ffmpeg_children() == 0; }, 5s));
}

TEST(Faults, ListenPortTaken) {
    velza::testing::TakenPort taken;
    ASSERT_TRUE(taken.ok());
    const std::string addr = taken.address();

    const int threads0 = thread_count();
    {
        LiveCast cast("http://127.0.0.1:1", std::string("/nonexistent"), "video/mp4", false, addr);
        auto st = cast.start();
        ASSERT_FALSE(st) << "the start signal reports the failure";
        EXPECT_TRUE(starts(st.error().message(), "server listen error: ")) << st.error().message();
        EXPECT_NE(st.error().message().find("address already in use"), std::string::npos);
    }
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, 5s));
}

// --- hostile renderers ---

TEST(Faults, RendererAnswersByteByByte) {
    // Every answer takes a few seconds to trickle in; each call still ends as usual.
    const std::string subscribe =
        "HTTP/1.1 200 OK\r\nSID: uuid:slow-1\r\nTIMEOUT: Second-300\r\nContent-Length: 0\r\n\r\n";
    DripServer slow(subscribe, 15ms);
    auto record = soapcalls::make_cast_record();
    record->av_transport_event_url = slow.base_url() + "/evt";
    record->callback_url = "http://127.0.0.1:3500/cb";
    std::vector<std::chrono::milliseconds> delays;
    record->arm_timer = [&](std::chrono::milliseconds d, std::function<void()>) {
        delays.push_back(d);
        struct Idle : Timer {
            bool stop() override { return true; }
        };
        return std::shared_ptr<Timer>(std::make_shared<Idle>());
    };
    auto st = record->subscribe("");
    ASSERT_TRUE(st) << message(st);
    EXPECT_TRUE(record->stop_ends_cast("slow-1").has_value()) << "the subscription's state exists";
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0], 60s);

    const std::string body =
        FakeRenderer::action_answer("GetVolume", "<CurrentVolume>35</CurrentVolume>").body;
    DripServer slow_volume(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        5ms);
    record->rendering_control_url = slow_volume.base_url() + "/rc";
    auto volume = soapcalls::get_volume(record->rendering_control_url);
    ASSERT_TRUE(volume) << volume.error().message();
    EXPECT_EQ(*volume, 35);
}

TEST(Faults, RendererStaysSilentAfterTheRequest) {
    // It takes every request and never answers. The calls without retries give up after 30 s of
    // silence with a clear error; they run side by side so the test waits that bound once.
    auto silent = std::make_unique<testing::HttpFixture>([](const testing::RecordedRequest&) {
        FixtureReply r;
        r.delay = std::chrono::minutes(10);
        return r;
    });
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = silent->base_url() + "/ctl";
    record->av_transport_event_url = silent->base_url() + "/evt";
    record->rendering_control_url = silent->base_url() + "/rc";
    no_renewals(*record);
    auto call = [&](std::function<std::string()> fn) { return std::async(std::launch::async, fn); };
    auto pause = call([&] { return message(record->send_to_renderer("Pause")); });
    auto mute = call([&] {
        auto m = soapcalls::get_mute(record->rendering_control_url);
        return m ? std::string("answered") : m.error().message();
    });
    auto set_volume =
        call([&] { return message(soapcalls::set_volume(record->rendering_control_url, "10")); });
    auto unsubscribe = call([&] { return message(record->unsubscribe("abc")); });
    const auto until = Clock::now() + 50s;
    bool hung = false;
    for (auto* f : {&pause, &mute, &set_volume, &unsubscribe}) {
        hung = hung || f->wait_until(until) != std::future_status::ready;
    }
    // Ending the fixture hangs up on the calls that still wait, so that the test can end.
    silent.reset();
    ASSERT_FALSE(hung) << "a call waits for ever on a silent renderer";
    EXPECT_TRUE(starts(pause.get(), "SendtoTV Play/Stop/Pause action error: "));
    const std::string m = mute.get();
    EXPECT_TRUE(starts(m, "GetMuteSoapCall Do POST error: ")) << m;
    EXPECT_NE(m.find("timeout"), std::string::npos) << m;
    EXPECT_TRUE(starts(set_volume.get(), "SetMuteSoapCall Do POST error: "));
    EXPECT_TRUE(starts(unsubscribe.get(), "UnsubscribeSoapCall Do UNSUBSCRIBE error: "));
}

TEST(Faults, RendererSendsAnEndlessBody) {
    // Whatever a renderer sends, no more than a bounded body is taken in.
    DripServer endless("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<s:Envelope>", 0ms, true);
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = endless.base_url() + "/ctl";
    record->rendering_control_url = endless.base_url() + "/rc";
    const auto t0 = Clock::now();
    auto mute = soapcalls::get_mute(record->rendering_control_url);
    ASSERT_FALSE(mute);
    EXPECT_TRUE(starts(mute.error().message(), "GetMuteSoapCall XML Decode error: "))
        << mute.error().message();
    // Play's answer is not examined: the call succeeds once the body is cut off.
    EXPECT_TRUE(record->send_to_renderer("Play"));
    auto desc = soapcalls::fetch_renderer_services(endless.base_url() + "/description.xml");
    ASSERT_FALSE(desc);
    EXPECT_TRUE(starts(desc.error().message(), "DMRextractor ")) << desc.error().message();
    auto name = soapcalls::fetch_friendly_name(endless.base_url() + "/description.xml");
    EXPECT_FALSE(name);
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_LT(heap_bytes(), 64u * 1024 * 1024);

    // The same with a header line that never ends.
    DripServer endless_header("HTTP/1.1 200 OK\r\nX-Pad: ", 0ms, true);
    record->av_transport_control_url = endless_header.base_url() + "/ctl";
    record->rendering_control_url = endless_header.base_url() + "/rc";
    const auto t1 = Clock::now();
    mute = soapcalls::get_mute(record->rendering_control_url);
    ASSERT_FALSE(mute);
    EXPECT_TRUE(starts(mute.error().message(), "GetMuteSoapCall Do POST error: "))
        << mute.error().message();
    auto st = record->send_to_renderer("Pause");
    EXPECT_TRUE(starts(message(st), "SendtoTV Play/Stop/Pause action error: ")) << message(st);
    EXPECT_LT(Clock::now() - t1, 30s);
}

TEST(Faults, StopAnswered503WithRetryAfter999999) {
    // A renderer may ask for any wait; a Stop never waits more than 30 s between its attempts.
    testing::HttpFixture busy([](const testing::RecordedRequest&) {
        FixtureReply r;
        r.status = 503;
        r.headers = {{"Retry-After", "999999"}};
        return r;
    });
    HttpRequest req;
    req.method = "POST";
    req.url = busy.base_url() + "/ctl";
    req.body = "<stop/>";
    RetryPolicy policy = soapcalls::renderer_retry_policy();  // what Stop and SUBSCRIBE use
    testing::SkippingClock clock;
    policy.clock = &clock;
    auto got = http_do_retry(req, policy);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("giving up after 4 attempt(s)"), std::string::npos)
        << got.error().message();
    EXPECT_EQ(clock.waits(), (std::vector<std::chrono::milliseconds>{30s, 30s, 30s}));
    EXPECT_EQ(busy.requests().size(), 4u);

    // The same through send_to_renderer with real waits would take 90 s; the cap it uses is the
    // same.
    HttpResponse answer;
    answer.status = 503;
    answer.headers = {{"Retry-After", "999999"}};
    for (int retry = 0; retry < 3; ++retry) {
        EXPECT_EQ(retry_backoff(retry, &answer), 30s);
    }
}

}  // namespace
}  // namespace velza::reliability
