// The real velza binary casting to a real renderer in a network lab of its own, read back from a
// pseudo-terminal, while the renderer is switched off and on again: gmediarender comes back
// STOPPED and rygel NO_MEDIA_PRESENT, each with no media, on the same port or on another one
// with the same UDN (as Kodi does). The screen says "The renderer restarted" and offers "r",
// which plays the clip again from where it was. Needs root.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;
using velza::testing::shell;
using velza::testing::shell_quote;
using velza::testing::TempDir;

const std::string kVelza = VELZA_BINARY_DIR "/velza";

// The seconds of the first H:MM:SS on a row, if any.
std::optional<int> seconds_on(const std::string& row) {
    std::smatch m;
    if (!std::regex_search(row, m, std::regex(R"((\d+):(\d\d):(\d\d))"))) {
        return std::nullopt;
    }
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

struct Case {
    std::string kind;
    std::string port;  // where it comes back; "" for the port it had
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.kind << (c.port.empty() ? "" : " on port " + c.port);
}

class RestartE2E : public ::testing::TestWithParam<Case> {};

TEST_P(RestartE2E, TheCastIsOfferedAgainAndRResumesWhereItWas) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces with a real renderer";
    }
    ASSERT_EQ(access(kVelza.c_str(), X_OK), 0) << kVelza;
    const Case& c = GetParam();
    velza::testing::RendererLab lab("rs", "Restart TV", c.kind);
    ASSERT_TRUE(lab.up()) << lab.up_output();
    TempDir dir;
    ASSERT_TRUE(velza::testing::make_clip(dir.path() + "/clip.mp4", 90));
    (void)shell("chmod -R a+rX " + shell_quote(dir.path()));
    velza::testing::TmuxScreen t(
        shell_quote(kVelza) + " -v clip.mp4 -t " + shell_quote(lab.desc_url()), dir.path(),
        lab.cp_ns());
    ASSERT_TRUE(t.started());
    // Rows of an 80 x 24 screen: 12 the state, 13 the position, 15 the note, 23 the resume key.
    const auto at_least = [&](int s) {
        return [&t, s] {
            auto now = seconds_on(t.row(13));
            return t.row(12).find("Playing") != std::string::npos && now && *now >= s;
        };
    };
    ASSERT_TRUE(eventually(at_least(4), 30s)) << t.dump() << lab.renderer_log();

    ASSERT_EQ(shell(lab.command("renderer-stop")).status, 0);
    const auto back = shell(lab.command("renderer-start") + " " + c.port);
    ASSERT_EQ(back.status, 0) << back.out;
    if (!c.port.empty()) {
        ASSERT_NE(back.out.find("LAB_PORT=" + c.port), std::string::npos) << back.out;
    }
    // Another port is noticed once the renderer has been silent for a while (10 s), and found
    // by a search for its UDN.
    ASSERT_TRUE(eventually(
        [&] {
            return t.row(15).find("The renderer restarted") != std::string::npos &&
                   t.row(23).find("\"r\" (Resume at ") != std::string::npos;
        },
        60s))
        << t.dump() << lab.renderer_log();
    EXPECT_NE(t.row(12).find("Stopped"), std::string::npos) << t.dump();
    const auto offered = seconds_on(t.row(23));
    ASSERT_TRUE(offered) << t.dump();
    EXPECT_GE(*offered, 4) << t.dump();

    t.keys("r");
    ASSERT_TRUE(eventually(at_least(*offered), 30s)) << t.dump() << lab.renderer_log();
    EXPECT_EQ(t.row(15).find("The renderer restarted"), std::string::npos) << t.dump();
    EXPECT_EQ(t.row(23).find("Resume"), std::string::npos) << t.dump();
    t.keys("Escape");
    ASSERT_TRUE(eventually([&] { return t.ended(); }, 30s)) << t.dump();
    EXPECT_EQ(t.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Renderers, RestartE2E,
                         ::testing::Values(Case{"gmediarender", ""}, Case{"rygel", ""},
                                           Case{"gmediarender", "49530"}, Case{"rygel", "49630"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.kind +
                                    (info.param.port.empty() ? "SamePort" : "AnotherPort");
                         });

}  // namespace
