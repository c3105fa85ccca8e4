// The real program against a renderer on a link of IPv6 only (scripts/lab.sh rygel6: rygel-playbin
// with unique-local and link-local addresses, no IPv4 on either side): discovery finds it on
// ff02::c and ff05::c and lists it at the address that needs no zone, and a cast to it plays the
// clip and stops on Escape. Every URL the renderer is given is one it can use: no zone of our
// side's interface in it (a bare "%cp0" is no valid URL text, and names nothing on the renderer).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;

const std::string kVelza = VELZA_BINARY_DIR "/velza";

TEST(Ipv6CastE2E, ARendererOnIPv6OnlyIsListedAndPlaysTheClip) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces with a real renderer";
    }
    if (auto missing = velza::testing::missing_tool({"rygel", "tmux"}); !missing.empty()) {
        GTEST_SKIP() << missing << " is not installed";
    }
    velza::testing::RendererLab lab("v6", "V6 TV", "rygel6");
    ASSERT_TRUE(lab.up()) << lab.up_output();

    // The lab names the renderer's link-local address; it answers on its unique-local one as
    // well, and that one is listed.
    const std::string link_local = lab.desc_url();
    const auto open = link_local.find('['), close = link_local.find(']');
    ASSERT_NE(close, std::string::npos) << link_local;
    const std::string routable = link_local.substr(0, open) + "[" + lab.var("LAB_TV_ADDR") + "]" +
                                 link_local.substr(close + 1);
    auto listed = velza::cmd::testing::run_velza(
        {.args = {"-l"}, .prefix = {"ip", "netns", "exec", lab.cp_ns()}, .limit = 30s});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "\nDevice 1\n--------\nModel: V6 TV\nURL:   " + routable + "\n\n")
        << lab.renderer_log();

    velza::testing::TempDir dir;
    ASSERT_TRUE(velza::testing::make_clip(dir.path() + "/clip.mp4", 6));
    (void)velza::testing::shell("chmod -R a+rX " + velza::testing::shell_quote(dir.path()));
    // No -t: the renderer is found by discovery, over IPv6. "Playing" needs the renderer to have
    // fetched the media from the URL it was told and its event to have reached the callback URL.
    velza::testing::TmuxScreen t(velza::testing::shell_quote(kVelza) + " -v clip.mp4", dir.path(),
                                 lab.cp_ns());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(eventually([&] { return t.row(12).find("Playing") != std::string::npos; }, 30s))
        << t.dump() << lab.renderer_log();
    // Escape stops the renderer over IPv6 as well, and the program ends well.
    t.keys("Escape");
    ASSERT_TRUE(eventually([&] { return t.ended(); }, 30s)) << t.dump() << lab.renderer_log();
    EXPECT_EQ(t.status(), 0) << t.dump();
}

}  // namespace
