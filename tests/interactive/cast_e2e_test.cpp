// The real velza binary casting to real renderers in a network lab of its own (gmediarender, and
// rygel-playbin, which announces AVTransport:2 only), in a pseudo-terminal (a tmux server started
// inside the control point's namespace), read back from the screen: the start of a cast, the end
// of the clip, pause and resume, Escape, transcoding, a URL cast and an unreachable renderer.
// Everything but the unreachable renderer on loopback needs root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velza::testing::TempDir;

const std::string kVelza = VELZA_BINARY_DIR "/velza";

std::string q(const std::string& s) {
    return velza::testing::shell_quote(s);
}

using Ran = velza::testing::ShellResult;
Ran sh(const std::string& cmd) {
    return velza::testing::shell(cmd);
}
using velza::testing::eventually;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Two namespaces joined by a veth pair, a renderer of that kind in one (scripts/lab.sh).
class Lab : public velza::testing::RendererLab {
  public:
    explicit Lab(const std::string& kind = "gmediarender", const std::string& name = "E2E TV")
        : RendererLab("it", name, kind) {}
    [[nodiscard]] std::string log() const { return renderer_log(); }
};

// The real program in an 80 x 24 pseudo-terminal inside the control point's namespace.
class Terminal : public velza::testing::TmuxScreen {
  public:
    Terminal(const std::string& ns, const std::string& dir, const std::string& args)
        : TmuxScreen(q(kVelza) + " " + args, dir, ns) {}
};

// A 3-second H.264/AAC clip made for the test.
std::string make_clip(const TempDir& dir, const std::string& name, int seconds = 3) {
    const std::string path = dir.path() + "/" + name;
    return velza::testing::make_clip(path, seconds) ? path : "";
}

class CastE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!velza::testing::running_as_root()) {
            GTEST_SKIP() << "needs root: network namespaces with a real renderer";
        }
        ASSERT_EQ(access(kVelza.c_str(), X_OK), 0) << kVelza;
        lab_ = std::make_unique<Lab>(renderer_kind());
        ASSERT_TRUE(lab_->up()) << "the lab did not come up: " << lab_->up_output();
        ASSERT_FALSE(make_clip(dir_, "clip.mp4").empty());
        (void)sh("chmod -R a+rX " + q(dir_.path()));
    }

    [[nodiscard]] virtual std::string renderer_kind() const { return "gmediarender"; }
    // The renderer's AVTransport control URL in the lab.
    [[nodiscard]] virtual std::string av_transport_control() const {
        return "http://10.77.0.1:49494/upnp/control/rendertransport1";
    }

    // Waits for the status display to show "Playing" where an 80 x 24 screen puts it.
    void expect_playing(const Terminal& t) { expect_status(t, "Playing"); }

    void expect_status(const Terminal& t, const std::string& word) {
        const std::string want = std::string(40 - word.size() / 2, ' ') + word;
        // The capture drops trailing blanks: the word ends the row or a blank follows it.
        ASSERT_TRUE(eventually(
            [&] {
                std::string row = t.row(12);
                return row.starts_with(want) &&
                       (row.size() == want.size() || row[want.size()] == ' ');
            },
            30s))
            << t.dump() << lab_->log();
        if (word != "Playing") {
            return;
        }
        // Bold: the styled capture has a bold attribute in front of the word.
        auto styled = t.screen(true);
        ASSERT_GT(styled.size(), 12u);
        auto at = styled[12].find(word);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(styled[12].substr(0, at).find("\x1b[1m"), std::string::npos) << styled[12];
    }

    // The program ended by itself with status, and left the terminal as it found it.
    void expect_ended(const Terminal& t, int status) {
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 30s)) << t.dump();
        EXPECT_EQ(t.status(), status);
        std::string modes = t.stty();
        EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
        EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
        EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
        EXPECT_EQ(t.format("#{alternate_on}"), "0");
        EXPECT_EQ(t.format("#{cursor_flag}"), "1");
    }

    // A queue of two clips: where the renderer takes SetNextAVTransportURI (`gapless`) the second
    // is handed over while the first plays, and the title, the position and "n" follow the item
    // the renderer plays; elsewhere the renderer never hears of a next track.
    void expect_queue_of_two(bool gapless);
    void start_two_clips(std::unique_ptr<Terminal>& t);

    TempDir dir_;
    std::unique_ptr<Lab> lab_;
};

TEST_F(CastE2E, DiscoveredRendererPlaysTheClipAndItsEndEndsTheProgram) {
    // No -t: the renderer is found by discovery, as on a real network.
    Terminal t(lab_->cp_ns(), dir_.path(), "-v clip.mp4");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(eventually(
        [&] {
            return t.row(12).find("Waiting for status...") != std::string::npos ||
                   t.row(12).find("Playing") != std::string::npos;
        },
        20s))
        << t.dump();
    EXPECT_EQ(t.row(10).substr(0, 48), std::string(33, ' ') + "Title: clip.mp4");
    EXPECT_EQ(t.row(1).substr(0, 28), " Press ESC to stop and exit.");
    EXPECT_EQ(t.row(16).substr(0, 48), std::string(32, ' ') + "\"p\" (Play/Pause)");
    expect_playing(t);
    // The renderer really plays it.
    EXPECT_NE(lab_->log().find("TransportState: PLAYING"), std::string::npos) << lab_->log();
    expect_ended(t, 0);
}

TEST_F(CastE2E, EscapeSendsStopAndExitsZero) {
    ASSERT_FALSE(make_clip(dir_, "long.mp4", 60).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v long.mp4 -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    t.keys("Escape");
    // Long before the minute of the clip is over, and the renderer was told to stop.
    expect_ended(t, 0);
    std::string log = lab_->log();
    auto playing = log.find("TransportState: PLAYING");
    ASSERT_NE(playing, std::string::npos) << log;
    EXPECT_NE(log.find("TransportState: STOPPED", playing), std::string::npos) << log;
}

TEST_F(CastE2E, TranscodedCastPlaysThroughFfmpeg) {
    // Long enough that the transcoder is still at work when the screen says "Playing".
    ASSERT_FALSE(make_clip(dir_, "tc.mp4", 8).empty());
    Terminal t(lab_->cp_ns(), dir_.path(),
               "-v tc.mp4 -tc -t " + q(lab_->desc_url()) + " 2>" + q(dir_.path() + "/err"));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    // The renderer is fed by an ffmpeg that the program started (a zombie once it is done, until
    // its answer is over: it copies faster than the renderer plays).
    std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(
        [&] { return sh("ps -o comm= --ppid " + pid).out.find("ffmpeg") != std::string::npos; },
        10s));
    // The clip's H.264 and AAC are what gmediarender takes in MPEG-TS (which it lists beside
    // FLV): copied, not encoded again, and the program said so before the screen took over.
    EXPECT_EQ(slurp(dir_.path() + "/err"), "remuxing to MPEG-TS (H.264 copied, AAC copied)\n");
    expect_ended(t, 0);
}

// A server program of the test's own in the control point's namespace, ended (by its own pid)
// and reaped with the value. Its standard error goes to a file of the test's folder.
class NamespaceServer {
  public:
    NamespaceServer(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
        if (posix_spawnp(&pid_, "ip", &fa, nullptr, cargv.data(), environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~NamespaceServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    NamespaceServer(const NamespaceServer&) = delete;
    NamespaceServer& operator=(const NamespaceServer&) = delete;
    [[nodiscard]] bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

// Waits until url answers from inside the namespace.
bool answers(const std::string& ns, const std::string& url) {
    return eventually(
        [&] {
            return sh("ip netns exec " + q(ns) + " curl -fsS -o /dev/null " + q(url) +
                      " 2>/dev/null")
                       .status == 0;
        },
        10s);
}

TEST_F(CastE2E, UrlCastFromALocalHttpServer) {
    // A plain HTTP server beside the program, inside the control point's namespace; it answers
    // no ranges.
    int port = 18000 + getpid() % 1000;
    std::string access_log = dir_.path() + "/access.log";
    NamespaceServer server(lab_->cp_ns(),
                           {"python3", "-m", "http.server", std::to_string(port), "--bind",
                            "127.0.0.1", "--directory", dir_.path()},
                           access_log);
    ASSERT_TRUE(server.started());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4";
    ASSERT_TRUE(answers(lab_->cp_ns(), url));

    Terminal t(lab_->cp_ns(), dir_.path(), "-u " + q(url) + " -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    EXPECT_EQ(t.row(10).substr(0, 48), std::string(33, ' ') + "Title: clip.mp4");
    expect_ended(t, 0);
    // Fetched once for its type (besides the probe above), then once for every request of the
    // renderer: at least one.
    std::string served = slurp(access_log);
    std::size_t gets = 0;
    for (auto at = served.find("GET /clip.mp4"); at != std::string::npos;
         at = served.find("GET /clip.mp4", at + 1)) {
        ++gets;
    }
    EXPECT_GE(gets, 3u) << served;
}

// rygel-playbin: a GUPnP renderer that announces AVTransport:2 only and sends its initial event
// before its answer to SUBSCRIBE.
class RygelCastE2E : public CastE2E {
  protected:
    [[nodiscard]] std::string renderer_kind() const override { return "rygel"; }
    [[nodiscard]] std::string av_transport_control() const override {
        return "http://10.77.0.1:49600/Control/Playbin/RygelAVTransport";
    }
};

TEST_F(RygelCastE2E, DiscoveredPlaysPausesResumesAndItsEndEndsTheProgram) {
    ASSERT_FALSE(make_clip(dir_, "six.mp4", 6).empty());
    // No -t: the renderer is found by discovery.
    Terminal t(lab_->cp_ns(), dir_.path(), "-v six.mp4");
    ASSERT_TRUE(t.started());
    expect_playing(t);
    EXPECT_EQ(t.row(10).substr(0, 48), std::string(33, ' ') + "Title: six.mp4");
    t.keys("p");
    expect_status(t, "Paused");
    t.keys("p");
    expect_playing(t);
    expect_ended(t, 0);
}

// rygel lists MPEG-TS and no FLV: a transcoded cast is MPEG-TS (the clip's streams copied),
// announced so, and plays to its end.
TEST_F(RygelCastE2E, TranscodedCastIsMpegTsAndPlaysToItsEnd) {
    ASSERT_FALSE(make_clip(dir_, "ts.mp4", 6).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v ts.mp4 -tc 2>" + q(dir_.path() + "/err"));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    EXPECT_EQ(slurp(dir_.path() + "/err"), "remuxing to MPEG-TS (H.264 copied, AAC copied)\n");
    expect_ended(t, 0);
}

// The renderer's own word on where it is: a GetPositionInfo that the test sends itself.
std::optional<int> renderer_seconds(const Lab& lab) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:GetPositionInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID></u:GetPositionInfo></s:Body></s:Envelope>";
    Ran r = sh("ip netns exec " + q(lab.cp_ns()) +
               " curl -s -m 5 -H 'SOAPAction: \"urn:schemas-upnp-org:service:AVTransport:1#"
               "GetPositionInfo\"' -H 'content-type: text/xml' --data " +
               q(body) + " http://10.77.0.1:49494/upnp/control/rendertransport1");
    auto a = r.out.find("<RelTime>");
    auto b = r.out.find("</RelTime>");
    if (a == std::string::npos || b == std::string::npos) {
        return std::nullopt;
    }
    int h = 0, m = 0, s = 0;
    if (std::sscanf(r.out.substr(a + 9, b - a - 9).c_str(), "%d:%d:%d", &h, &m, &s) != 3) {
        return std::nullopt;
    }
    return h * 3600 + m * 60 + s;
}

// The seconds of the position row (row 13 of 80 x 24: one under the status), or nullopt.
std::optional<int> shown_seconds(const Terminal& t) {
    std::string row = t.row(13);
    auto first = row.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    int h = 0, m = 0, s = 0;
    if (std::sscanf(row.c_str() + first, "%d:%d:%d", &h, &m, &s) != 3) {
        return std::nullopt;
    }
    return h * 3600 + m * 60 + s;
}

TEST_F(CastE2E, PositionRowCountsUpAndRightSeeksTheRendererTenSeconds) {
    ASSERT_FALSE(make_clip(dir_, "long.mp4", 40).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v long.mp4 -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    // "0:00:03 / 0:00:40 [###-----...]" under the status, its bar inside the margins.
    ASSERT_TRUE(
        eventually([&] { return t.row(13).find(" / 0:00:40 [") != std::string::npos; }, 15s))
        << t.dump();
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 3; }, 15s)) << t.dump();
    const int a = *shown_seconds(t);
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= a + 2; }, 10s))
        << "the row counts up: " << t.dump();
    const std::string row = t.row(13);
    // Two blank cells on each side (the capture drops the trailing blanks).
    EXPECT_EQ(row.substr(0, 2), "  ") << row;
    EXPECT_LE(row.size(), 78u) << row;
    // The rows the layout fixed stay where they were.
    EXPECT_EQ(t.row(10).substr(0, 48), std::string(33, ' ') + "Title: long.mp4");
    EXPECT_EQ(t.row(16).substr(0, 48), std::string(32, ' ') + "\"p\" (Play/Pause)");

    auto before = renderer_seconds(*lab_);
    ASSERT_TRUE(before);
    t.keys("Right");
    ASSERT_TRUE(eventually(
        [&] {
            auto now = renderer_seconds(*lab_);
            return now && *now >= *before + 9;
        },
        10s))
        << "the renderer moved on: " << t.dump();
    auto after = renderer_seconds(*lab_);
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *before + 14);
    EXPECT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= *before + 9; }, 5s))
        << t.dump();
    t.keys("Escape");
    expect_ended(t, 0);
}

TEST_F(CastE2E, TranscodedCastSeeksByRestartingTheTranscoder) {
    ASSERT_FALSE(make_clip(dir_, "tc40.mp4", 40).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v tc40.mp4 -tc -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    // The total comes from the file: the stream the renderer plays has none.
    ASSERT_TRUE(eventually([&] { return t.row(13).find(" / 0:00:40") != std::string::npos; }, 15s))
        << t.dump();
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).has_value(); }, 10s)) << t.dump();
    // 10 s on (Up, 60 s, would land at the end of this clip and end it).
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 3; }, 10s)) << t.dump();
    t.keys("Right");
    ASSERT_TRUE(eventually(
        [&] {
            return lab_->log().find("AVTransportURI: ") != std::string::npos &&
                   lab_->log().find("?start=") != std::string::npos;
        },
        15s))
        << lab_->log();
    // Offset plus the renderer's own RelTime of the new stream.
    EXPECT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 13; }, 10s)) << t.dump();
    std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(
        [&] { return sh("ps -o args= --ppid " + pid).out.find(" -ss ") != std::string::npos; },
        10s))
        << sh("ps -o args= --ppid " + pid).out;
    t.keys("Escape");
    expect_ended(t, 0);
}

// Where the transcoder of the program with that pid was started in the clip ("-ss N"), 0 without
// one; nullopt while none runs.
std::optional<int> transcoder_start(const std::string& pid) {
    const std::string args = sh("ps -o args= --ppid " + pid).out;
    if (args.find("ffmpeg") == std::string::npos) {
        return std::nullopt;
    }
    const auto ss = args.find(" -ss ");
    return ss == std::string::npos ? 0 : std::atoi(args.c_str() + ss + 5);
}

// gmediarender 0.1 takes a new URI while it plays only every other time: of two transcoded seeks
// it used to fetch the first and keep playing that stream, while the row showed the second
// target. The renderer plays from the second target in the end, and the row says so.
TEST_F(CastE2E, TwoQuickTranscodedSeeksEndOnTheSecondTarget) {
    ASSERT_FALSE(make_clip(dir_, "tc60.mp4", 60).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v tc60.mp4 -tc -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 2; }, 15s)) << t.dump();
    const std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    const int from = *shown_seconds(t);
    t.keys("Right");
    t.keys("Right");
    // The second seek goes 10 s on from the first one's target. The clip's video is copied, so
    // its stream starts on the key frame before the target (the clip has one every 10 s).
    const int second = from + 20;
    ASSERT_TRUE(eventually([&] { return transcoder_start(pid).value_or(0) > second - 10; }, 30s))
        << "transcoder: " << sh("ps -o args= --ppid " + pid).out << "\n"
        << t.dump();
    const int start = *transcoder_start(pid);
    EXPECT_LE(start, second);
    // The renderer plays that stream: its own RelTime counts from the new start, and the row
    // shows the offset plus it.
    EXPECT_TRUE(eventually(
        [&] {
            auto shown = shown_seconds(t);
            return shown && *shown >= start + 2 && *shown <= start + 12;
        },
        15s))
        << t.dump();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(transcoder_start(pid), start) << "no older stream took the renderer back";
    t.keys("Escape");
    expect_ended(t, 0);
}

// A seek restarts ffmpeg further in, still in MPEG-TS, and rygel plays on from there.
TEST_F(RygelCastE2E, TranscodedMpegTsSeeksByRestartingTheTranscoder) {
    ASSERT_FALSE(make_clip(dir_, "ts40.mp4", 40).empty());
    Terminal t(lab_->cp_ns(), dir_.path(), "-v ts40.mp4 -tc");
    ASSERT_TRUE(t.started());
    expect_playing(t);
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 3; }, 15s)) << t.dump();
    t.keys("Right");
    std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(
        [&] {
            std::string args = sh("ps -o args= --ppid " + pid).out;
            return args.find(" -ss ") != std::string::npos &&
                   args.find(" -f mpegts ") != std::string::npos;
        },
        10s))
        << sh("ps -o args= --ppid " + pid).out;
    // Offset plus the renderer's own RelTime of the new stream.
    EXPECT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 13; }, 10s)) << t.dump();
    expect_playing(t);
    t.keys("Escape");
    expect_ended(t, 0);
}

// nginx in the control point's namespace: a file server that answers ranges, as most do.
class RangedSource {
  public:
    RangedSource(const std::string& ns, const TempDir& dir)
        : port_(19000 + getpid() % 1000),
          conf_(dir.write("nginx.conf",
                          "daemon off;\npid " + dir.path() + "/nginx.pid;\nerror_log " +
                              dir.path() + "/nginx-error.log;\nevents {}\nhttp {\n  access_log " +
                              dir.path() + "/nginx-access.log;\n  server {\n    listen 127.0.0.1:" +
                              std::to_string(port_) + ";\n    root " + dir.path() + ";\n  }\n}\n")),
          server_(ns, {"nginx", "-p", dir.path(), "-c", conf_}, dir.path() + "/nginx.log"),
          access_log_(dir.path() + "/nginx-access.log") {}
    [[nodiscard]] bool started() const { return server_.started(); }
    [[nodiscard]] std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    [[nodiscard]] std::string access_log() const { return slurp(access_log_); }

  private:
    int port_;
    std::string conf_;
    NamespaceServer server_;
    std::string access_log_;
};

TEST_F(CastE2E, UrlCastOfARangedSourceSeeksOnTheRenderer) {
    ASSERT_FALSE(make_clip(dir_, "long.mp4", 40).empty());
    RangedSource source(lab_->cp_ns(), dir_);
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(answers(lab_->cp_ns(), source.url("long.mp4"))) << source.access_log();
    Terminal t(lab_->cp_ns(), dir_.path(),
               "-u " + q(source.url("long.mp4")) + " -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 3; }, 15s)) << t.dump();
    auto before = renderer_seconds(*lab_);
    ASSERT_TRUE(before);
    t.keys("Right");
    ASSERT_TRUE(eventually(
        [&] {
            auto now = renderer_seconds(*lab_);
            return now && *now >= *before + 9;
        },
        10s))
        << "the renderer moved on: " << t.dump() << lab_->log();
    auto after = renderer_seconds(*lab_);
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *before + 14);
    EXPECT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= *before + 9; }, 5s))
        << t.dump();
    EXPECT_EQ(t.row(15).find("seek not supported"), std::string::npos) << t.dump();
    t.keys("Escape");
    expect_ended(t, 0);
    // The renderer's requests reached the source with their ranges.
    EXPECT_NE(source.access_log().find("\" 206 "), std::string::npos) << source.access_log();
}

TEST_F(CastE2E, TranscodedUrlCastOfARangedSourceSeeksByRestartingTheTranscoder) {
    ASSERT_FALSE(make_clip(dir_, "tc40.mp4", 40).empty());
    RangedSource source(lab_->cp_ns(), dir_);
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(answers(lab_->cp_ns(), source.url("tc40.mp4"))) << source.access_log();
    Terminal t(lab_->cp_ns(), dir_.path(),
               "-u " + q(source.url("tc40.mp4")) + " -tc -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    // The total comes from the source (through the relay): the stream played has none.
    ASSERT_TRUE(eventually([&] { return t.row(13).find(" / 0:00:40") != std::string::npos; }, 15s))
        << t.dump();
    ASSERT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 3; }, 10s)) << t.dump();
    t.keys("Right");
    ASSERT_TRUE(eventually([&] { return lab_->log().find("?start=") != std::string::npos; }, 15s))
        << lab_->log();
    EXPECT_TRUE(eventually([&] { return shown_seconds(t).value_or(0) >= 13; }, 10s)) << t.dump();
    std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(
        [&] { return sh("ps -o args= --ppid " + pid).out.find(" -ss ") != std::string::npos; },
        10s))
        << sh("ps -o args= --ppid " + pid).out;
    t.keys("Escape");
    expect_ended(t, 0);
}

// A source that answers no ranges cannot be seeked in: the note, and the renderer stays where
// it was.
TEST_F(CastE2E, UrlCastOfASourceWithoutRangesDoesNotSeek) {
    ASSERT_FALSE(make_clip(dir_, "plain.mp4", 20).empty());
    int port = 18500 + getpid() % 500;
    NamespaceServer server(lab_->cp_ns(),
                           {"python3", "-m", "http.server", std::to_string(port), "--bind",
                            "127.0.0.1", "--directory", dir_.path()},
                           dir_.path() + "/access.log");
    ASSERT_TRUE(server.started());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/plain.mp4";
    ASSERT_TRUE(answers(lab_->cp_ns(), url));
    Terminal t(lab_->cp_ns(), dir_.path(), "-u " + q(url) + " -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    t.keys("Right");
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& row : t.screen(false)) {
                if (row.find("seek not supported by this source") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        5s))
        << t.dump();
    t.keys("Escape");
    expect_ended(t, 0);
}

// What the renderer itself says it plays and plays next: a GetMediaInfo that the test sends.
struct MediaInfo {
    std::string current;
    std::string next;
};
MediaInfo media_info(const std::string& ns, const std::string& control_url) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:GetMediaInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID></u:GetMediaInfo></s:Body></s:Envelope>";
    Ran r = sh("ip netns exec " + q(ns) +
               " curl -s -m 5 -H 'SOAPAction: \"urn:schemas-upnp-org:service:AVTransport:1#"
               "GetMediaInfo\"' -H 'content-type: text/xml' --data " +
               q(body) + " " + q(control_url));
    const auto text_of = [&](const std::string& tag) {
        const auto a = r.out.find("<" + tag + ">");
        const auto b = r.out.find("</" + tag + ">");
        return a == std::string::npos || b == std::string::npos
                   ? std::string()
                   : r.out.substr(a + tag.size() + 2, b - a - tag.size() - 2);
    };
    return {text_of("CurrentURI"), text_of("NextURI")};
}

void CastE2E::expect_queue_of_two(bool gapless) {
    // Of two lengths, so that the row tells which one it shows.
    ASSERT_FALSE(make_clip(dir_, "first.mp4", 8).empty());
    ASSERT_FALSE(make_clip(dir_, "second.mp4", 12).empty());
    (void)sh("chmod -R a+rX " + q(dir_.path()));
    Terminal t(lab_->cp_ns(), dir_.path(),
               "-v first.mp4 -t " + q(lab_->desc_url()) + " second.mp4");
    ASSERT_TRUE(t.started());
    expect_playing(t);
    EXPECT_NE(t.row(10).find("Title: first.mp4"), std::string::npos) << t.dump();
    bool told_next = false;
    std::string seen;
    MediaInfo now;
    ASSERT_TRUE(eventually(
        [&] {
            // The title first, then the renderer: a title that has moved on is checked against
            // what the renderer played by then.
            const bool second = t.row(10).find("Title: second.mp4") != std::string::npos;
            now = media_info(lab_->cp_ns(), av_transport_control());
            told_next = told_next || now.next.ends_with("/second.mp4");
            seen += now.current.substr(now.current.rfind('/') + 1) + "+" +
                    now.next.substr(now.next.rfind('/') + 1) + " ";
            return second;
        },
        40s))
        << seen << "\n"
        << t.dump() << lab_->log();
    EXPECT_EQ(told_next, gapless) << seen;
    if (gapless) {
        // The renderer went on to the second clip by itself; the title followed it there.
        EXPECT_TRUE(now.current.ends_with("/second.mp4")) << seen;
    }
    // The state word is the second item's own (after a hand-over, from its own subscription),
    // the position is the second clip's, and "n" skips the item that plays: past the last, the
    // queue ends.
    expect_playing(t);
    EXPECT_TRUE(eventually([&] { return t.row(13).find(" / 0:00:12") != std::string::npos; }, 10s))
        << t.dump();
    EXPECT_EQ(t.row(10).find("Title: first.mp4"), std::string::npos) << t.dump();
    t.keys("n");
    expect_ended(t, 0);
}

TEST_F(CastE2E, AQueueOnARendererThatHangsOnSetNextNeverTellsItANextTrack) {
    expect_queue_of_two(false);
}

TEST_F(RygelCastE2E, AQueueHandsTheNextItemOverWithSetNextAndFollowsTheItemThatPlays) {
    expect_queue_of_two(true);
}

// `-v first.mp4 second.mp4`, two 3-second clips, cast to the lab's renderer; the first plays.
void CastE2E::start_two_clips(std::unique_ptr<Terminal>& t) {
    ASSERT_FALSE(make_clip(dir_, "first.mp4").empty());
    ASSERT_FALSE(make_clip(dir_, "second.mp4").empty());
    t = std::make_unique<Terminal>(lab_->cp_ns(), dir_.path(),
                                   "-v first.mp4 -t " + q(lab_->desc_url()) + " second.mp4");
    ASSERT_TRUE(t->started());
    expect_playing(*t);
}

TEST_F(CastE2E, AQueueOfTwoClipsPlaysBothAndEnds) {
    std::unique_ptr<Terminal> started;
    ASSERT_NO_FATAL_FAILURE(start_two_clips(started));
    const Terminal& t = *started;
    EXPECT_NE(t.row(10).find("Title: first.mp4"), std::string::npos) << t.dump();
    EXPECT_NE(t.row(22).find("\"n\" (Next)"), std::string::npos) << t.dump();
    ASSERT_TRUE(
        eventually([&] { return t.row(10).find("Title: second.mp4") != std::string::npos; }, 30s))
        << t.dump() << lab_->log();
    expect_ended(t, 0);
    std::string log = lab_->log();
    auto a = log.find("/first.mp4");
    auto b = log.find("/second.mp4");
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
}

// An item that cannot be cast at its turn is passed over; when it was the last, the queue ends
// with the first item's end. Its reason used to be only a note of the full-screen display and
// went with it: the program ended on a blank screen as if the queue had played through.
TEST_F(CastE2E, AQueueWhoseLastItemIsGoneAtItsTurnSaysWhyOnceTheScreenIsGone) {
    std::unique_ptr<Terminal> started;
    ASSERT_NO_FATAL_FAILURE(start_two_clips(started));
    const Terminal& t = *started;
    ASSERT_EQ(std::remove((dir_.path() + "/second.mp4").c_str()), 0);
    expect_ended(t, 0);
    // The line wraps where the folder's path is long, at any column, and a row's last blank is
    // not kept: the rows are read as one text without their blanks.
    const auto without_blanks = [](std::string text) {
        std::erase(text, ' ');
        return text;
    };
    std::string shown;
    for (const auto& row : t.screen()) {
        shown += without_blanks(row);
    }
    EXPECT_NE(shown.find(without_blanks("/second.mp4: no such file or directory")),
              std::string::npos)
        << t.dump();
}

// gmediarender reports STOPPED once a still picture is shown: the cast stays, "Showing", until
// Escape, and in a queue for its slide time. The program used to end at once, and Kodi's
// fetch then found the server closed.
TEST_F(CastE2E, APictureStaysShownUntilEscapeOrItsSlideTimeInAQueue) {
    for (const char* name : {"picture.png", "picture.jpg"}) {
        ASSERT_EQ(sh("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x240 -frames:v 1 " +
                     q(dir_.path() + "/" + name) + " 2>&1")
                      .status,
                  0);
    }
    (void)sh("chmod -R a+rX " + q(dir_.path()));
    {
        SCOPED_TRACE("alone");
        Terminal t(lab_->cp_ns(), dir_.path(), "-v picture.png -t " + q(lab_->desc_url()));
        ASSERT_TRUE(t.started());
        expect_status(t, "Showing");
        ASSERT_TRUE(
            eventually([&] { return lab_->log().find("/picture.png") != std::string::npos; }, 15s))
            << lab_->log();
        // It ended within 0.6 s of the renderer's STOPPED before; it waits for Escape now.
        EXPECT_FALSE(eventually([&] { return t.ended(); }, 3s)) << t.dump();
        t.keys("Escape");
        expect_ended(t, 0);
    }
    {
        SCOPED_TRACE("in a queue");
        Terminal t(lab_->cp_ns(), dir_.path(),
                   "-v picture.jpg -slide 2 -t " + q(lab_->desc_url()) + " clip.mp4");
        ASSERT_TRUE(t.started());
        expect_status(t, "Showing");
        ASSERT_TRUE(
            eventually([&] { return t.row(10).find("Title: clip.mp4") != std::string::npos; }, 30s))
            << t.dump();
        expect_ended(t, 0);
    }
}

// The description reader's error, before the screen ever takes the terminal.
TEST(CastStartupE2E, UnreachableRendererEndsWithTheDescriptionError) {
    ASSERT_EQ(access(kVelza.c_str(), X_OK), 0) << kVelza;
    TempDir dir;
    std::string clip = dir.write("clip.mp4", std::string("\0\0\0\x18"
                                                         "ftypmp42",
                                                         12));
    struct Case {
        std::string where;
        std::string ns_prefix;  // "" on the machine's loopback
        std::string target;
    };
    std::vector<Case> cases = {
        {"loopback port that refuses", "", "http://127.0.0.1:1/description.xml"}};
    std::unique_ptr<Lab> lab;
    if (velza::testing::running_as_root()) {
        lab = std::make_unique<Lab>();
        ASSERT_TRUE(lab->up());
        cases.push_back({"renderer host, closed port", "ip netns exec " + q(lab->cp_ns()) + " ",
                         "http://10.77.0.1:1/description.xml"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Ran r = sh(c.ns_prefix + q(kVelza) + " -v " + q(clip) + " -t " + q(c.target) +
                   " 2>&1 </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with("Encountered error(s): DMRextractor Do GET error: "))
            << r.out;
        EXPECT_TRUE(r.out.ends_with("\n"));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

}  // namespace
