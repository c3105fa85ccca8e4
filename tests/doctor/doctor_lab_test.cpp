// `velza -doctor` against the real renderers of the network lab (scripts/lab.sh), run inside the
// control point's namespace: gmediarender and rygel-playbin each by -t and by discovery (which
// never leaves the lab), a file judged against what they list, and a firewall rule in the
// control point's namespace that drops the media port. Needs root.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace velza::doctor {
namespace {

using namespace std::chrono_literals;
using velza::cmd::testing::run_velza;
using velza::testing::RendererLab;
using velza::testing::shell;
using velza::testing::shell_quote;

struct LabCase {
    std::string kind;
    std::string name;
    std::vector<std::string> wants;  // lines (or their starts) the report holds
};

// Searches for substrings in no set order, so an expected text may be just the start of a line.
// The whole report is printed with each miss, since the lab is gone by the time a failure is read.
void expect_lines(const std::string& text, const std::vector<std::string>& wants) {
    for (const auto& w : wants) {
        EXPECT_NE(text.find(w), std::string::npos) << "missing: " << w << "\n" << text;
    }
}

TEST(DoctorLab, RealRenderersByUrlAndByDiscovery) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    // missing_tool gives the name of a tool that was not found, or an empty string when all are
    // there.
    if (auto tool = velza::testing::missing_tool({"gmediarender", "rygel", "ffmpeg"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }
    velza::testing::TempDir dir;
    const std::string clip = dir.path() + "/clip.mp4";
    ASSERT_TRUE(velza::testing::make_clip(clip, 1));
    // Lines with a closing line feed must match to their end. Those without are left open because
    // the rest varies, as with the UDN or the lists of types.
    const std::vector<LabCase> cases = {
        {"gmediarender",
         "Lab TV",
         {"  name: Lab TV\n", "  manufacturer: Ivo Clarysse, Henner Zeller\n",
          "  model: gmediarender",
          "  UDN: uuid:", "  device: urn:schemas-upnp-org:device:MediaRenderer:1\n",
          "  services: AVTransport:1, ConnectionManager:1, RenderingControl:1\n",
          "  profile: gmediarender (",
          "  video: ", "  audio: ", "  image: ", "  transport state: STOPPED\n",
          "  GetPositionInfo: answers", "  Seek: listed in its AVTransport service description"}},
        {"rygel",
         "Lab Rygel",
         {"  name: Lab Rygel\n", "  manufacturer: Rygel Developers\n", "  UDN: uuid:",
          "  device: urn:schemas-upnp-org:device:MediaRenderer:2\n", "AVTransport:2",
          "  profile: rygel (", "  video: ", "  transport state: NO_MEDIA_PRESENT\n",
          "  GetPositionInfo: answers", "  Seek: listed in its AVTransport service description"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Built inside the loop, so each kind of renderer has a lab to itself and discovery cannot
        // pick the other case's renderer.
        RendererLab lab("doctor", c.name, c.kind);
        ASSERT_TRUE(lab.up()) << lab.up_output();
        // Put before the command line so that velza runs in the control point's namespace, where
        // the cp0 interface of the expected lines exists.
        const std::vector<std::string> in_lab = {"ip", "netns", "exec", lab.cp_ns()};
        // Points the configuration folder into the temporary folder, so that overrides of the user
        // running the tests cannot change the profile line.
        const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.path() + "/config"};
        std::vector<std::string> common = {
            "  serves on: 10.77.0.2 port 3500 (cp0)\n",
            "  route: 10.77.0.1 is on cp0's network 10.77.0.0/24\n",
            "  firewall: nftables lets TCP port 3500 in",
        };
        // The network lines and the renderer's own lines are joined once, as both runs below must
        // show all of them.
        common.insert(common.end(), c.wants.begin(), c.wants.end());

        auto by_url = run_velza({.args = {"-doctor", "-t", lab.desc_url(), "-v", clip},
                                 .env = env,
                                 .prefix = in_lab,
                                 .limit = 60s});
        EXPECT_EQ(by_url.status, 0) << by_url.out << by_url.err;
        // The report belongs on standard output; a run without a fault leaves standard error
        // empty.
        EXPECT_EQ(by_url.err, "");
        expect_lines(by_url.out, common);
        expect_lines(by_url.out, {"\nMedia " + clip + "\n", "  verdict: plays as it is\n"});
        // Checked at the very end of the output, so nothing may be printed after the count.
        EXPECT_TRUE(by_url.out.ends_with("\ndoctor: 0 problems found\n")) << by_url.out;

        // Without -t, discovery picks the renderer as a cast would, inside the lab only.
        auto found = run_velza({.args = {"-doctor"}, .env = env, .prefix = in_lab, .limit = 60s});
        EXPECT_EQ(found.status, 0) << found.out << found.err;
        expect_lines(found.out, common);
        expect_lines(found.out, {"renderer: " + lab.desc_url() + "\n"});
        // No -v was given in this run, so a media section would be a mistake.
        EXPECT_EQ(found.out.find("\nMedia "), std::string::npos) << found.out;

        // The renderer was asked, not told: it stands as it stood.
        EXPECT_EQ(lab.renderer_log().find("SetAVTransportURI"), std::string::npos)
            << lab.renderer_log();
    }
}

TEST(DoctorLab, AFirewallRuleOfTheControlPointDropsTheMediaPort) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (auto tool = velza::testing::missing_tool({"gmediarender", "nft"}); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }
    // No kind is passed, so the lab takes its default one.
    RendererLab lab("doctorfw", "Lab TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    // The rule lives in the lab's own control point namespace and goes with it.
    const std::string nft = "ip netns exec " + shell_quote(lab.cp_ns()) + " nft ";
    ASSERT_EQ(shell(nft + "add table inet lab_guard").status, 0);
    // The chain drops whatever no rule accepts. There is no drop rule to point at, so the report
    // has to name the policy itself.
    ASSERT_EQ(shell(nft + "add chain inet lab_guard input '{ type filter hook input priority 0; "
                          "policy drop; }'")
                  .status,
              0);
    // Lets replies to the program's own connections in. Without it the description could not be
    // fetched, and the name expected below would be missing.
    ASSERT_EQ(
        shell(nft + "add rule inet lab_guard input ct state established,related accept").status, 0);
    // An accept rule for another port: 22 is not 3500, so the media port falls through to the
    // policy. A reader that took any accept rule as enough would report no problem.
    ASSERT_EQ(shell(nft + "add rule inet lab_guard input tcp dport 22 accept").status, 0);

    velza::testing::TempDir dir;
    auto r = run_velza({.args = {"-doctor", "-t", lab.desc_url()},
                        .env = {"XDG_CONFIG_HOME=" + dir.path() + "/config"},
                        .prefix = {"ip", "netns", "exec", lab.cp_ns()},
                        .limit = 60s});
    // One problem is enough for exit status 1, even though the renderer was reached and described.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expect_lines(r.out, {"  firewall: nftables: \"policy drop\" (table inet lab_guard, chain "
                         "input)\n",
                         "  problem: the firewall on this machine drops the media port: nftables "
                         "rule \"policy drop\" in table inet lab_guard, chain input stops TCP "
                         "port 3500 on cp0\n",
                         // Answers to our own requests still come in: the renderer is known.
                         "  name: Lab TV\n"});
    // Exactly one: the dropped port must not be counted a second time elsewhere in the report.
    EXPECT_TRUE(r.out.ends_with("\ndoctor: 1 problems found\n")) << r.out;
}

}  // namespace
}  // namespace velza::doctor
