// Attacks from the LAN side, in a lab of two network namespaces: the renderer's (10.78.0.1, with a
// second address 10.78.0.3 that plays another host on the same network) and the caster's
// (10.78.0.2). Only the renderer may use a cast's routes; every request Velza sends stays on the
// renderer's host; the subtitles route serves the file that was meant; text from renderers is
// shown as text; a renderer's volume cannot overflow a step.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/stream.h"
#include "cast/session.h"
#include "cmd/velza/flags.h"
#include "internal/interactive/terminal_view.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "tests/support/description_pages.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/rig.h"
#include "tests/support/run_velza.h"
#include "tests/support/ssdp_responder.h"
#include "utils/ip_tools.h"

namespace velza::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FakeRenderer;
using testing::FixtureReply;
using testing::HttpFixture;
using testing::RecordedRequest;

constexpr const char* kRenderer = "10.78.0.1";
constexpr const char* kCaster = "10.78.0.2";
constexpr const char* kOther = "10.78.0.3";

bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs fn on a thread of its own inside the named network namespace; sockets and threads made
// there belong to that namespace for good.
template <typename F>
auto in_namespace(const std::string& ns, F fn) {
    return std::async(std::launch::async,
                      [ns, fn]() mutable {
                          const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                          EXPECT_GE(fd, 0);
                          EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
                          ::close(fd);
                          return fn();
                      })
        .get();
}

// The renderer's namespace with the other host's address beside the renderer's, and the
// caster's, joined by a veth pair. Names are unique to the run; both go with the value.
struct Lab {
    std::string renderer_ns;
    std::string caster_ns;
    bool up = false;
    Lab() {
        static std::atomic<int> serial{0};
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++serial);
        renderer_ns = "vlan-tv-" + id;
        caster_ns = "vlan-cp-" + id;
        up = sh("ip netns add " + renderer_ns) && sh("ip netns add " + caster_ns) &&
             sh("ip link add ltv0 netns " + renderer_ns + " type veth peer name lcp0 netns " +
                caster_ns) &&
             sh("ip -n " + renderer_ns + " addr add " + kRenderer + "/24 dev ltv0") &&
             sh("ip -n " + renderer_ns + " addr add " + kOther + "/24 dev ltv0") &&
             sh("ip -n " + caster_ns + " addr add " + kCaster + "/24 dev lcp0") &&
             sh("ip -n " + renderer_ns + " link set lo up") &&
             sh("ip -n " + caster_ns + " link set lo up") &&
             sh("ip -n " + renderer_ns + " link set ltv0 up") &&
             sh("ip -n " + caster_ns + " link set lcp0 up");
    }
    ~Lab() {
        sh("ip netns del " + renderer_ns);
        sh("ip netns del " + caster_ns);
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
};

// A TCP connection from `source` (an address of the calling thread's namespace) to host:port.
int connect_from(const std::string& source, const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    timeval limit{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& extra, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + kCaster + "\r\n";
    for (const auto& line : extra) {
        req += line + "\r\n";
    }
    if (!body.empty() || method == "NOTIFY") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return req + "Connection: close\r\n\r\n" + body;
}

struct Exchange {
    int status = 0;    // 0: no answer
    std::string body;  // everything after the header block, as it came
};

Exchange parse(const std::string& raw) {
    Exchange e;
    if (raw.starts_with("HTTP/1.")) {
        e.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    }
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        e.body = raw.substr(end + 4);
    }
    return e;
}

std::string read_to_close(int fd) {
    std::string raw;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return raw;
}

// One request from `source` to the caster's media server, read to the close.
Exchange exchange_from(const std::string& source, const std::string& host, int port,
                       const std::string& method, const std::string& target,
                       const std::vector<std::string>& extra = {}, const std::string& body = "") {
    const int fd = connect_from(source, host, port);
    if (fd < 0) {
        return {};
    }
    const std::string req = request_text(method, target, extra, body);
    std::string raw;
    if (send_all(fd, req)) {
        raw = read_to_close(fd);
    }
    ::close(fd);
    return parse(raw);
}

std::vector<std::string> notify_headers(const std::string& sid) {
    return {"CONTENT-TYPE: text/xml; charset=\"utf-8\"", "NT: upnp:event", "NTS: upnp:propchange",
            "SID: " + sid, "SEQ: 0"};
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// --- Only the renderer gets in ---

TEST(HostileLan, OnlyTheRendererGetsIn) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    Lab lab;
    ASSERT_TRUE(lab.up) << "could not make the network lab";
    testing::TempDir dir;
    const std::string subs = dir.write("film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    const std::string payload(200000, 'v');

    in_namespace(lab.caster_ns, [&] {
        // Who may come in is learnt from the description's host when the cast is built.
        auto peers =
            utils::renderer_peers("http://" + std::string(kRenderer) + ":49494/description.xml");
        ASSERT_TRUE(peers) << peers.error().message();
        EXPECT_TRUE(contains(*peers, kRenderer));
        EXPECT_TRUE(contains(*peers, kCaster));
        EXPECT_TRUE(contains(*peers, "127.0.0.1"));
        EXPECT_FALSE(contains(*peers, kOther));

        // A one-shot stream, as a -u cast serves: whoever reads it first uses it up.
        LiveCast cast("http://" + std::string(kRenderer) + ":1",
                      std::shared_ptr<ByteStream>(memory_stream(payload)), "video/mp4", false, ":0",
                      *peers);
        cast.subtitles = subs;
        cast.record->add_subscription_state("lab-sid");
        cast.record->let_stop_end_cast("lab-sid");
        ASSERT_TRUE(cast.start());
        const int port = cast.port();

        // The other host on the renderer's own network: every route refuses it, and nothing of
        // what it sent counts. A STOPPED that copies the SID would otherwise end the cast.
        struct Attempt {
            std::string method, target;
            std::vector<std::string> extra;
            std::string body;
        };
        const std::vector<Attempt> attempts = {
            {"GET", "/media.bin", {}, ""},
            {"GET", "/media.bin", {"Range: bytes=0-99"}, ""},
            {"HEAD", "/media.bin", {}, ""},
            {"GET", "/subs.srt", {}, ""},
            {"NOTIFY", "/cb", notify_headers("uuid:lab-sid"),
             FakeRenderer::last_change_body("PAUSED_PLAYBACK")},
            {"NOTIFY", "/cb", notify_headers("uuid:lab-sid"),
             FakeRenderer::last_change_body("STOPPED")},
        };
        const auto refused = in_namespace(lab.renderer_ns, [&] {
            std::vector<Exchange> out;
            for (const auto& a : attempts) {
                out.push_back(
                    exchange_from(kOther, kCaster, port, a.method, a.target, a.extra, a.body));
            }
            return out;
        });
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            SCOPED_TRACE(attempts[i].method + " " + attempts[i].target);
            EXPECT_EQ(refused[i].status, 403);
            if (attempts[i].method != "HEAD") {
                EXPECT_EQ(refused[i].body, "403 forbidden\n");
            }
        }
        EXPECT_EQ(cast.screen->paused.load() + cast.screen->stopped.load(), 0);
        EXPECT_EQ(cast.screen->fini.load(), 0);
        EXPECT_TRUE(cast.record->stop_ends_cast("lab-sid")) << "the subscription is still there";

        // The renderer gets the whole stream, the subtitles, and its notifications count.
        const auto served = in_namespace(lab.renderer_ns, [&] {
            std::vector<Exchange> out;
            out.push_back(exchange_from(kRenderer, kCaster, port, "GET", "/media.bin"));
            out.push_back(exchange_from(kRenderer, kCaster, port, "GET", "/subs.srt"));
            out.push_back(exchange_from(kRenderer, kCaster, port, "NOTIFY", "/cb",
                                        notify_headers("uuid:lab-sid"),
                                        FakeRenderer::last_change_body("PAUSED_PLAYBACK")));
            return out;
        });
        EXPECT_EQ(served[0].status, 200);
        EXPECT_NE(served[0].body.find(std::string(1000, 'v')), std::string::npos);
        EXPECT_GE(served[0].body.size(), payload.size()) << "the stream was used up by another";
        EXPECT_EQ(served[1].status, 200);
        EXPECT_NE(served[1].body.find("Hello"), std::string::npos);
        EXPECT_EQ(served[2].status, 200);
        EXPECT_EQ(cast.screen->paused.load(), 1);

        // This machine itself, over loopback and over its own address (the desktop's preview).
        for (const std::string& self : {std::string("127.0.0.1"), std::string(kCaster)}) {
            SCOPED_TRACE(self);
            EXPECT_EQ(exchange_from(self, self, port, "GET", "/subs.srt").status, 200);
        }
        cast.stop();
    });
}

// The transcoder record is shared by every request: before the check, another host's GET killed
// the renderer's running ffmpeg.
TEST(HostileLan, AnotherHostCannotEndTheRenderersTranscode) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    const std::string& clip = test_clip();
    ASSERT_FALSE(clip.empty());
    Lab lab;
    ASSERT_TRUE(lab.up) << "could not make the network lab";

    in_namespace(lab.caster_ns, [&] {
        auto peers = utils::renderer_peers("http://" + std::string(kRenderer) + ":49494/d.xml");
        ASSERT_TRUE(peers) << peers.error().message();
        LiveCast cast("http://" + std::string(kRenderer) + ":1", clip, "video/mp4", true,
                      std::string(kCaster) + ":0", *peers);
        ASSERT_TRUE(cast.start());
        const int port = cast.port();
        const int before = ffmpeg_children();

        struct Outcome {
            int other_status = 0;
            int ffmpeg_while_refused = 0;
            std::string renderer_raw;
        };
        const Outcome got = in_namespace(lab.renderer_ns, [&] {
            Outcome o;
            const int fd = connect_from(kRenderer, kCaster, port);
            if (fd < 0 || !send_all(fd, request_text("GET", "/media.bin", {}, ""))) {
                return o;
            }
            // The renderer has its first bytes and reads no further for now: its ffmpeg stays
            // blocked on the full pipe, alive, while the other host knocks.
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                o.renderer_raw.append(buf, static_cast<std::size_t>(n));
            }
            o.other_status = exchange_from(kOther, kCaster, port, "GET", "/media.bin").status;
            o.ffmpeg_while_refused = ffmpeg_children();
            o.renderer_raw += read_to_close(fd);
            ::close(fd);
            return o;
        });
        EXPECT_EQ(got.other_status, 403);
        EXPECT_EQ(got.ffmpeg_while_refused, before + 1) << "the renderer's ffmpeg was ended";
        EXPECT_EQ(parse(got.renderer_raw).status, 200);
        EXPECT_GT(got.renderer_raw.size(), 20000u);
        // The chunked stream ended as a stream ends, not cut off.
        EXPECT_TRUE(got.renderer_raw.ends_with("0\r\n\r\n")) << "the renderer's stream was cut";
        cast.stop();
    });
}

// --- Requests Velza sends stay with the renderer ---

std::string service(const std::string& id, const std::string& ctl, const std::string& ev) {
    return "<service><serviceType>urn:schemas-upnp-org:service:x:1</serviceType><serviceId>" + id +
           "</serviceId><controlURL>" + ctl + "</controlURL><eventSubURL>" + ev +
           "</eventSubURL></service>";
}

std::string description(const std::string& services) {
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<friendlyName>Lab TV</friendlyName><serviceList>" +
           services + "</serviceList></device></root>";
}

FixtureReply redirect(int status, const std::string& to) {
    FixtureReply r;
    r.status = status;
    r.headers = {{"Location", to}};
    return r;
}

TEST(HostileLan, RequestsStayWithTheRenderer) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    Lab lab;
    ASSERT_TRUE(lab.up) << "could not make the network lab";
    const std::string avt = "urn:upnp-org:serviceId:AVTransport";
    const std::string rc = "urn:upnp-org:serviceId:RenderingControl";
    auto answer_empty = [](const RecordedRequest&) { return FixtureReply{}; };

    // Where a hostile description would send Velza's requests: a third host on the LAN and the
    // caster's own loopback.
    auto third = in_namespace(
        lab.renderer_ns, [&] { return std::make_shared<HttpFixture>(answer_empty, kOther, 0); });
    auto caster_loopback = in_namespace(
        lab.caster_ns, [&] { return std::make_shared<HttpFixture>(answer_empty, "127.0.0.1", 0); });
    const std::string third_url =
        "http://" + std::string(kOther) + ":" + std::to_string(third->port());
    const std::string loop_url = "http://127.0.0.1:" + std::to_string(caster_loopback->port());
    // Another port of the renderer's host is the renderer.
    auto second_port = in_namespace(lab.renderer_ns, [&] {
        return std::make_shared<HttpFixture>(
            [](const RecordedRequest& r) {
                FixtureReply ok;
                if (r.method == "SUBSCRIBE") {
                    ok.headers = {{"SID", "uuid:lab-2"}, {"TIMEOUT", "Second-1800"}};
                }
                return ok;
            },
            kRenderer, 0);
    });
    const std::string port_url =
        "http://" + std::string(kRenderer) + ":" + std::to_string(second_port->port());

    auto renderer = in_namespace(lab.renderer_ns, [&] {
        return std::make_shared<HttpFixture>(
            [&](const RecordedRequest& r) -> FixtureReply {
                FixtureReply ok;
                ok.headers = {{"Content-Type", "text/xml"}};
                if (r.target == "/ctl-third.xml") {
                    ok.body = description(service(avt, third_url + "/ctl", "/evt"));
                } else if (r.target == "/evt-loopback.xml") {
                    ok.body = description(service(avt, "/ctl", loop_url + "/evt"));
                } else if (r.target == "/rc-third.xml") {
                    ok.body = description(service(avt, "/ctl", "/evt") +
                                          service(rc, third_url + "/rc", "/rce"));
                } else if (r.target == "/other-port.xml") {
                    ok.body = description(service(avt, port_url + "/ctl", port_url + "/evt"));
                } else if (r.target == "/pretty.xml") {
                    ok.body = description(
                        "\n  <service>\n    <serviceType>urn:schemas-upnp-org:service:"
                        "AVTransport:1</serviceType>\n    <serviceId>" +
                        avt +
                        "</serviceId>\n    <controlURL>\n      /ctl\n    </controlURL>\n"
                        "    <eventSubURL>\n      /evt\n    </eventSubURL>\n  </service>\n");
                } else if (r.target == "/moved.xml") {
                    return redirect(307, third_url + "/description.xml");
                } else if (r.target == "/ctl") {
                    return redirect(307, third_url + "/ctl");
                } else if (r.target == "/ctl308") {
                    return redirect(308, loop_url + "/ctl");
                } else if (r.target == "/evt") {
                    return redirect(307, loop_url + "/evt");
                } else if (r.target == "/rc") {
                    return redirect(307, third_url + "/rc");
                }
                return ok;
            },
            kRenderer, 0);
    });
    const std::string base =
        "http://" + std::string(kRenderer) + ":" + std::to_string(renderer->port());

    in_namespace(lab.caster_ns, [&] {
        // Descriptions whose services live elsewhere are refused, naming the URL.
        const std::string elsewhere = " is not on the renderer's host \"10.78.0.1\"";
        struct Refused {
            std::string path;
            std::string message;
        };
        const std::vector<Refused> refused = {
            {"/ctl-third.xml",
             "DMRextractor invalid AvtransportControlURL: \"" + third_url + "/ctl\"" + elsewhere},
            {"/evt-loopback.xml",
             "DMRextractor invalid AvtransportEventSubURL: \"" + loop_url + "/evt\"" + elsewhere},
            {"/rc-third.xml",
             "DMRextractor invalid RenderingControlURL: \"" + third_url + "/rc\"" + elsewhere},
            {"/moved.xml", "DMRextractor Do GET error: Get \"" + base +
                               "/moved.xml\": redirect to another host refused: \"" + third_url +
                               "/description.xml\""},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.path);
            auto got = soapcalls::fetch_renderer_services(base + c.path);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
        // Another port of the same host, and a pretty-printed description, work as before.
        auto ported = soapcalls::fetch_renderer_services(base + "/other-port.xml");
        ASSERT_TRUE(ported) << ported.error().message();
        EXPECT_EQ(ported->av_transport_control_url, port_url + "/ctl");
        auto pretty = soapcalls::fetch_renderer_services(base + "/pretty.xml");
        ASSERT_TRUE(pretty) << pretty.error().message();
        EXPECT_EQ(pretty->av_transport_control_url, base + "/ctl");
        EXPECT_EQ(pretty->av_transport_event_url, base + "/evt");

        // The renderer's SOAP and GENA answers redirect elsewhere: not followed, and 307/308
        // never re-send the POST to another host.
        auto record = soapcalls::make_cast_record();
        record->av_transport_control_url = base + "/ctl";
        record->av_transport_event_url = base + "/evt";
        record->rendering_control_url = base + "/rc";
        record->callback_url = "http://" + std::string(kCaster) + ":3500/cb";
        record->media_url = "http://" + std::string(kCaster) + ":3500/media.mp4";
        record->subtitles_url = "http://" + std::string(kCaster) + ":3500/media.srt";
        record->media_type = "video/mp4";
        const std::string far = ": redirect to another host refused: ";
        auto set_uri = record->set_av_transport_uri();
        ASSERT_FALSE(set_uri);
        EXPECT_NE(set_uri.error().message().find(far + "\"" + third_url + "/ctl\""),
                  std::string::npos)
            << set_uri.error().message();
        EXPECT_NE(set_uri.error().message().find("giving up after 1 attempt(s)"), std::string::npos)
            << set_uri.error().message();
        auto sub = record->subscribe("");
        ASSERT_FALSE(sub);
        EXPECT_NE(sub.error().message().find(far + "\"" + loop_url + "/evt\""), std::string::npos)
            << sub.error().message();
        auto volume = soapcalls::get_volume(record->rendering_control_url);
        ASSERT_FALSE(volume);
        EXPECT_NE(volume.error().message().find(far), std::string::npos)
            << volume.error().message();
        record->av_transport_control_url = base + "/ctl308";
        auto play = record->send_transport_action("Play");
        ASSERT_FALSE(play);
        EXPECT_NE(play.error().message().find(far + "\"" + loop_url + "/ctl\""), std::string::npos)
            << play.error().message();

        // The same calls on another port of the renderer's host go through.
        record->av_transport_control_url = port_url + "/ctl";
        record->av_transport_event_url = port_url + "/evt";
        EXPECT_TRUE(record->set_av_transport_uri());
        EXPECT_TRUE(record->subscribe(""));
    });
    EXPECT_TRUE(third->requests().empty()) << third->requests().front().raw;
    EXPECT_TRUE(caster_loopback->requests().empty()) << caster_loopback->requests().front().raw;
}

// --- The media and subtitles routes serve the file that was meant (no namespaces needed) ---

// Both paths are resolved once at the start; afterwards no link on them is followed, so a link
// planted in a folder others can write to (a download folder, an unpacked archive) leaks nothing.
// The media the user named may be a link; the subtitles path is handed over already resolved
// when the user named it (the front ends do that), so a link standing as the subtitles file is
// one found beside the media, and it is refused.
TEST(HostileLan, MediaAndSubtitlesServeTheFileThatWasMeant) {
    testing::TempDir dir;
    namespace fs = std::filesystem;
    // Cues all of them, so that only the path decides what is served: the route serves
    // nothing that holds no cue.
    auto cue = [](const std::string& text) {
        return "1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n";
    };
    const std::string secret = dir.write("secret/shadow", cue("root:$6$secret"));
    fs::create_directory(dir.path() + "/share");
    const std::string meant = dir.write("real/meant.srt", cue("the meant subtitles"));
    fs::create_symlink(meant, dir.path() + "/share/linked.srt");
    const std::string share = dir.path() + "/share";
    const std::string movie = dir.write("share/movie.mp4", "the movie");
    const std::string real_movie = dir.write("real/film.mp4", "the real movie");
    fs::create_symlink(real_movie, share + "/film.mp4");

    struct Case {
        std::string name;
        std::string route;                  // /media.bin or /subs.srt
        std::string path;                   // the path given when the cast starts
        std::function<void()> after_start;  // what changes on disk afterwards
        int status;
        std::string body;
    };
    const auto replace_by_link = [&](const std::string& at) {
        return [&, at] {
            fs::remove(at);
            fs::create_symlink(secret, at);
        };
    };
    const std::vector<Case> cases = {
        {"subtitles: a link planted after the start", "/subs.srt", share + "/later.srt",
         [&] { fs::create_symlink(secret, share + "/later.srt"); }, 404, ""},
        {"subtitles: a folder link planted after the start", "/subs.srt", share + "/sub/later.srt",
         [&] { fs::create_directory_symlink(dir.path() + "/secret", share + "/sub"); }, 404, ""},
        {"subtitles: a regular file that appears later", "/subs.srt", share + "/appears.srt",
         [&] { (void)dir.write("share/appears.srt", cue("appeared")); }, 200, cue("appeared")},
        {"subtitles: a link standing at the start is not followed", "/subs.srt",
         share + "/linked.srt", [] {}, 404, ""},
        {"subtitles: named ones come resolved, and re-pointing the link changes nothing",
         "/subs.srt", resolve_existing(share + "/linked.srt"),
         replace_by_link(share + "/linked.srt"), 200, cue("the meant subtitles")},
        {"media: served as it stands", "/media.bin", movie, [] {}, 200, "the movie"},
        {"media: replaced by a link after the start", "/media.bin", movie, replace_by_link(movie),
         404, ""},
        {"media: a folder on its path replaced by a link", "/media.bin", share + "/in/movie.mp4",
         [&] {
             fs::create_directory_symlink(dir.path() + "/secret", share + "/in");
             fs::create_symlink(secret, dir.path() + "/secret/movie.mp4");
         },
         404, ""},
        {"media: a link the user named is followed once", "/media.bin", share + "/film.mp4",
         replace_by_link(share + "/film.mp4"), 200, "the real movie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool media = c.route == "/media.bin";
        LiveCast cast("http://127.0.0.1:1", media ? c.path : std::string("/nonexistent"),
                      "video/mp4");
        cast.subtitles = media ? std::string() : c.path;
        ASSERT_TRUE(cast.start());
        c.after_start();
        const Answer a = http_request(cast.port(), "GET", c.route);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body);
        }
        EXPECT_EQ(a.body.find("secret"), std::string::npos);
        cast.stop();
    }
}

// --- Discovery: no host hides the renderer, none sends Velza elsewhere ---

// `velza -l` run in the caster's namespace while the renderer's namespace answers the search
// with `answers`. Renderers at kRenderer and kOther, both named "Lab TV" (UDNs of their own),
// serve their descriptions; what the caster's own loopback is asked is recorded.
TEST(HostileLan, DiscoveryFindsTheRendererAndFollowsOnlyTheAnsweringHost) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    Lab lab;
    ASSERT_TRUE(lab.up) << "could not make the network lab";
    auto serve_description = [&](const char* host, const std::string& udn) {
        return in_namespace(lab.renderer_ns, [host, udn] {
            return std::make_shared<HttpFixture>(
                testing::description_pages({{"/d.xml", "Lab TV"}}, {{"/d.xml", udn}}), host, 0);
        });
    };
    auto tv = serve_description(kRenderer, "uuid:lab-tv");
    auto other_tv = serve_description(kOther, "uuid:other-tv");
    auto caster_loopback = in_namespace(lab.caster_ns, [] {
        return std::make_shared<HttpFixture>([](const RecordedRequest&) { return FixtureReply{}; },
                                             "127.0.0.1", 0);
    });
    const std::string tv_url =
        "http://" + std::string(kRenderer) + ":" + std::to_string(tv->port()) + "/d.xml";
    const std::string other_url =
        "http://" + std::string(kOther) + ":" + std::to_string(other_tv->port()) + "/d.xml";
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
    const testing::SsdpScriptedAnswer the_tv{avt, tv_url, "", kRenderer};
    auto entry = [](int n, const std::string& url) {
        return "Device " + std::to_string(n) + "\n--------\nModel: Lab TV\nURL:   " + url + "\n\n";
    };

    std::vector<testing::SsdpScriptedAnswer> flood;
    for (int i = 0; i < 10000; ++i) {
        // Nothing listens there: every read the flood gets is refused at once.
        flood.push_back({avt, "http://" + std::string(kOther) + ":9/d" + std::to_string(i) + ".xml",
                         "", kOther});
    }
    // After the flood has been taken in, so that it is the bounds that are tried, not the
    // socket's queue; well inside the one-second search all the same.
    flood.push_back(the_tv);
    flood.back().delay = 150ms;

    struct Case {
        std::string name;
        std::vector<testing::SsdpScriptedAnswer> answers;
        std::string listing;
        bool tv_read;  // the renderer's description was read
    };
    const std::vector<Case> cases = {
        {"10,000 answers of one host before the renderer's", flood, "\n" + entry(1, tv_url), true},
        {"another host names the caster's loopback",
         {{avt, "http://127.0.0.1:" + std::to_string(caster_loopback->port()) + "/d.xml", "",
           kOther},
          the_tv},
         "\n" + entry(1, tv_url),
         true},
        {"another host names the renderer's location",
         {{avt, tv_url, "", kOther}, {avt, other_url, "", kOther}},
         "\n" + entry(1, other_url),
         false},
        {"two renderers of one name are both listed",
         {{avt, other_url, "", kOther}, the_tv},
         "\n" + entry(1, tv_url) + entry(2, other_url),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv->clear();
        auto responder = in_namespace(lab.renderer_ns, [&] {
            return std::make_shared<testing::SsdpResponder>(c.answers, -1, kRenderer);
        });
        auto r = cmd::testing::run_velza(
            {.args = {"-l"}, .prefix = {"ip", "netns", "exec", lab.caster_ns}, .limit = 30s});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.listing);
        EXPECT_FALSE(responder->searches().empty());
        EXPECT_TRUE(caster_loopback->requests().empty());
        EXPECT_EQ(!tv->requests().empty(), c.tv_read);
    }
}

// --- Text from renderers is text ---

constexpr const char* kEvilName = "Evil\x1b[2J\x1b[31mTV\x1b]0;owned\x07\nDevice 9\xc2\x9b";

TEST(HostileLan, NamesFromRenderersAreShownAsText) {
    // The -l listing, with a renderer map as discovery returns it.
    cmd::CommandLine cl{.args = {"-l"}, .given = 1};
    std::ostringstream out;
    auto st = cmd::list_renderers(cl, out, [](int) -> Result<devices::RendererList> {
        return devices::RendererList{{kEvilName, "http://10.78.0.1:49494/d\x1b[0m.xml"}};
    });
    ASSERT_TRUE(st) << st.error().message();
    const std::string text = out.str();
    for (unsigned char c : text) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "control byte " << int(c);
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(text.find("\nDevice 9"), std::string::npos) << "a forged listing entry";
    EXPECT_NE(text.find("Model: Evil\xEF\xBF\xBD[2J"), std::string::npos) << text;
}

// A GetVolume answer at int's largest value: read into the renderer's range, so Page Up neither
// overflows (UBSan would abort) nor sends 0.
TEST(HostileLan, LargestVolumeDoesNotOverflowPageUp) {
    FakeRenderer renderer;
    auto volume_answer = [](const std::string& v) {
        return FakeRenderer::action_answer("GetVolume", "<CurrentVolume>" + v + "</CurrentVolume>");
    };
    renderer.on("GetVolume", {volume_answer(std::to_string(INT_MAX))});
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = renderer.control_url();
    record->av_transport_event_url = renderer.event_url();
    record->rendering_control_url = renderer.rendering_control_url();
    record->media_url = "http://127.0.0.1:3500/%1B%5B2JFilm%07.mp4";
    record->callback_url = "http://127.0.0.1:9/cb";
    record->media_type = "video/mp4";

    auto got = soapcalls::get_volume(record->rendering_control_url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, soapcalls::kVolumeMax);
    struct Step {
        int from, step, to;
    };
    for (const Step& s : {Step{INT_MAX, 1, 100}, Step{INT_MIN, -1, 0}, Step{100, 1, 100},
                          Step{0, -1, 0}, Step{50, 1, 51}, Step{INT_MAX, INT_MAX, 100}}) {
        EXPECT_EQ(soapcalls::stepped_volume(s.from, s.step), s.to) << s.from << " " << s.step;
    }

    // The terminal's Page Up against that renderer, in an in-memory terminal: read as the top of
    // the range, it sends nothing (a renderer stores a level past its range), shows the level,
    // and the title from the media URL is drawn without its control characters.
    auto grid = std::make_unique<interactive::CellGrid>(80, 24);
    interactive::CellGrid* screen = grid.get();
    std::atomic<bool> exited{false};
    auto view =
        std::make_unique<interactive::TerminalView>(std::move(grid), [&](int) { exited = true; });
    std::thread loop([&] { view->play_and_run_event_loop(cast::CastSession::over(record)); });
    ASSERT_TRUE(
        screen->wait_for([](const interactive::CellGrid& g) { return g.shows() > 0; }, 10s));
    renderer.on("GetVolume", {volume_answer(std::to_string(INT_MAX))});
    screen->push_event({.kind = interactive::Event::Kind::Key, .key = interactive::Key::PageUp});
    EXPECT_TRUE(screen->wait_for(
        [](const interactive::CellGrid& g) { return g.text_at(35, 15, 10) == "Volume 100"; }, 10s))
        << screen->row_text(15);
    EXPECT_TRUE(renderer.requests("SetVolume").empty());
    const std::string title = screen->row_text(10);
    EXPECT_NE(title.find("Film"), std::string::npos) << title;
    EXPECT_EQ(title.find('\x1b'), std::string::npos);
    EXPECT_EQ(title.find('\x07'), std::string::npos);
    screen->push_event({.kind = interactive::Event::Kind::Key, .key = interactive::Key::Escape});
    loop.join();
    EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace velza::reliability
