// Burned-in subtitles on a real renderer: the program casts a film with -sb to gmediarender in
// the renderer lab (two network namespaces, scripts/lab.sh); the renderer plays the transcoded
// stream, and a frame of the stream the program serves, at a cue's time, differs from the film's
// own frame in the subtitle area and nowhere else. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/subtitle_files.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;
using velza::testing::shell;
using velza::testing::shell_quote;
using velza::testing::TempDir;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 25;

TEST(BurnInE2E, TheRendererPlaysAStreamWithTheCueDrawnIn) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces with a real renderer";
    }
    if (const std::string tool = velza::testing::missing_tool({"gmediarender", "ffmpeg"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    TempDir dir;
    // A flat grey film: whatever differs from it in a frame is what was drawn in.
    const std::string film = dir.path() + "/grey.mp4";
    auto made = shell(
        "ffmpeg -v error -nostdin -y -f lavfi -i color=c=0x404040:size=" + std::to_string(kWidth) +
        "x" + std::to_string(kHeight) + ":rate=" + std::to_string(kRate) +
        ":duration=20 -f lavfi -i sine=frequency=440:duration=20 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
        shell_quote(film) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    (void)dir.write("grey.srt", "1\n00:00:02,000 --> 00:00:15,000\nBURNED IN\n");
    (void)shell("chmod -R a+rX " + shell_quote(dir.path()));

    velza::testing::RendererLab lab("bi", "Burn TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    velza::testing::TmuxScreen t(shell_quote(std::string(VELZA_BINARY_DIR) + "/velza") +
                                     " -v grey.mp4 -sb -t " + shell_quote(lab.desc_url()),
                                 dir.path(), lab.cp_ns());
    ASSERT_TRUE(t.started());
    // The renderer fetches the burned-in stream and plays it.
    ASSERT_TRUE(eventually(
        [&] { return lab.renderer_log().find("TransportState: PLAYING") != std::string::npos; },
        30s))
        << t.dump() << lab.renderer_log();
    const std::string pid = t.program_pid();
    ASSERT_FALSE(pid.empty());
    const std::string args = shell("ps -o args= --ppid " + pid).out;
    EXPECT_NE(args.find("subtitles=filename="), std::string::npos) << args;

    // What the program serves, fetched as the renderer does (from the control point's side,
    // which the server answers as this machine's own): 4 s of it, from the start.
    const std::string served = dir.path() + "/served.flv";
    const std::string url = "http://" + lab.var("LAB_CP_ADDR") + ":3500/grey.mp4";
    auto got =
        shell("ip netns exec " + shell_quote(lab.cp_ns()) + " ffmpeg -v error -nostdin -y -i " +
              shell_quote(url) + " -t 4 -c copy " + shell_quote(served) + " 2>&1");
    ASSERT_EQ(got.status, 0) << got.out << "\n" << url;

    const int at_cue = 3 * kRate;  // 3 s: the cue shows from 2 s
    const int before = kRate;      // 1 s: no cue yet
    const std::string film_at_cue = velza::testing::grey_frame(film, at_cue);
    const std::string burned = velza::testing::grey_frame(served, at_cue);
    const std::string early = velza::testing::grey_frame(served, before);
    const int subtitle_rows = kHeight * 3 / 4;
    // The text, in the lower quarter where the subtitles filter puts it ...
    EXPECT_GT(velza::testing::row_difference(burned, film_at_cue, kWidth, subtitle_rows, kHeight),
              6.0);
    // ... and nothing else of the picture changed.
    EXPECT_LT(velza::testing::row_difference(burned, film_at_cue, kWidth, 0, subtitle_rows), 1.5);
    // Before the cue the stream is the film.
    EXPECT_LT(velza::testing::row_difference(early, velza::testing::grey_frame(film, before),
                                             kWidth, 0, kHeight),
              1.5);
    t.keys("Escape");
    EXPECT_TRUE(eventually([&] { return t.ended(); }, 30s)) << t.dump();
}

}  // namespace
