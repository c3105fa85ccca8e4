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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/tmux_screen.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velza::testing::TempDir;

const std::string kVelza = VELZA_BINARY_DIR "/velza";
const std::string kLab = VELZA_SOURCE_DIR "/scripts/lab.sh";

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

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) {
        out.push_back(l);
    }
    return out;
}

int next_id() {
    static int n = 0;
    return ++n;
}

// Two namespaces joined by a veth pair, a renderer of that kind in one (scripts/lab.sh).
class Lab {
  public:
    explicit Lab(const std::string& kind = "gmediarender", const std::string& name = "E2E TV")
        : id_("it" + std::to_string(getpid()) + "-" + std::to_string(next_id())) {
        Ran r = sh(q(kLab) + " up " + id_ + " " + q(name) + " " + q(kind));
        if (r.status != 0) {
            return;
        }
        for (const auto& l : lines(r.out)) {
            auto eq = l.find('=');
            if (eq != std::string::npos) {
                vars_[l.substr(0, eq)] = l.substr(eq + 1);
            }
        }
        up_ = true;
    }
    ~Lab() { (void)sh(q(kLab) + " down " + id_); }

    [[nodiscard]] bool up() const { return up_; }
    [[nodiscard]] std::string var(const std::string& k) const {
        auto it = vars_.find(k);
        return it == vars_.end() ? "" : it->second;
    }
    [[nodiscard]] std::string desc_url() const { return var("LAB_DESC_URL"); }
    [[nodiscard]] std::string cp_ns() const { return var("LAB_CP_NS"); }
    [[nodiscard]] std::string log() const { return slurp(var("LAB_LOG")); }

  private:
    std::string id_;
    bool up_ = false;
    std::map<std::string, std::string> vars_;
};

// The real program in an 80 x 24 pseudo-terminal inside the control point's namespace.
class Terminal : public velza::testing::TmuxScreen {
  public:
    Terminal(const std::string& ns, const std::string& dir, const std::string& args)
        : TmuxScreen(q(kVelza) + " " + args, dir, ns) {}
};

// A 3-second H.264/AAC clip made for the test.
std::string make_clip(const TempDir& dir, const std::string& name, int seconds = 3) {
    std::string path = dir.path() + "/" + name;
    std::string d = std::to_string(seconds);
    Ran r = sh("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" + d +
               ":size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=" + d +
               " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest " + q(path));
    return r.status == 0 ? path : "";
}

class CastE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!velza::testing::running_as_root()) {
            GTEST_SKIP() << "needs root: network namespaces with a real renderer";
        }
        ASSERT_EQ(access(kVelza.c_str(), X_OK), 0) << kVelza;
        lab_ = std::make_unique<Lab>(renderer_kind());
        ASSERT_TRUE(lab_->up()) << "the lab did not come up";
        ASSERT_FALSE(make_clip(dir_, "clip.mp4").empty());
        (void)sh("chmod -R a+rX " + q(dir_.path()));
    }

    [[nodiscard]] virtual std::string renderer_kind() const { return "gmediarender"; }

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
    Terminal t(lab_->cp_ns(), dir_.path(), "-v tc.mp4 -tc -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    // The renderer is fed by an ffmpeg that the program started (it runs at the clip's rate).
    std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually(
        [&] { return sh("ps -o comm= --ppid " + pid).out.find("ffmpeg") != std::string::npos; },
        10s));
    expect_ended(t, 0);
}

TEST_F(CastE2E, UrlCastFromALocalHttpServer) {
    // A plain HTTP server beside the program, inside the control point's namespace.
    int port = 18000 + getpid() % 1000;
    std::vector<std::string> argv = {"ip",      "netns",     "exec",        lab_->cp_ns(),
                                     "python3", "-m",        "http.server", std::to_string(port),
                                     "--bind",  "127.0.0.1", "--directory", dir_.path()};
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string access_log = dir_.path() + "/access.log";
    posix_spawn_file_actions_addopen(&fa, 2, access_log.c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t server = 0;
    ASSERT_EQ(posix_spawnp(&server, "ip", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{server};
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4";
    ASSERT_TRUE(eventually(
        [&] {
            return sh("ip netns exec " + q(lab_->cp_ns()) + " curl -fsS -o /dev/null " + q(url) +
                      " 2>/dev/null")
                       .status == 0;
        },
        10s));

    Terminal t(lab_->cp_ns(), dir_.path(), "-u " + q(url) + " -t " + q(lab_->desc_url()));
    ASSERT_TRUE(t.started());
    expect_playing(t);
    EXPECT_EQ(t.row(10).substr(0, 48), std::string(33, ' ') + "Title: clip.mp4");
    expect_ended(t, 0);
    // Fetched once for its type and once to serve it (besides the probe above).
    std::string served = slurp(access_log);
    std::size_t gets = 0;
    for (auto at = served.find("GET /clip.mp4"); at != std::string::npos;
         at = served.find("GET /clip.mp4", at + 1)) {
        ++gets;
    }
    EXPECT_EQ(gets, 3u) << served;
}

// rygel-playbin: a GUPnP renderer that announces AVTransport:2 only and sends its initial event
// before its answer to SUBSCRIBE.
class RygelCastE2E : public CastE2E {
  protected:
    [[nodiscard]] std::string renderer_kind() const override { return "rygel"; }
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
