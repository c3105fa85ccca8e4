// The doctor's report against a fake renderer on loopback, in a network of this test process's
// own (OWN_NETWORK): who the renderer is and the profile it gets, what it plays grouped by type,
// the verdict on a file, the control answers, the firewall rule that drops the media port, the
// user's override, the count at the end and the program's exit status. The renderer is only
// asked questions: nothing is cast and nothing set.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cast/remembered_offers.h"
#include "doctor/doctor.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/renderer_documents.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace velza::doctor {
namespace {

using namespace std::chrono_literals;
using velza::testing::FakeRenderer;
using velza::testing::shell;
using velza::testing::TempDir;

// Scripts a fake renderer, runs the doctor against it and searches the text it writes, with the
// number of problems it returns. The Doctor fixture sets up a healthy renderer; each test then
// changes one thing, such as an answer, the sink list, the overrides file or the firewall, and
// looks for the line that tells of it. One test runs the built program instead, for its options
// and exit status, and the last uses no fixture but makes interfaces and routes of its own.
// Firewall rules and interfaces outlive a test unless removed, so the tests that add them also
// delete them.
const std::string kDescription =
    velza::testing::family_description({.friendly_name = "[TV] Bedroom",
                                        .manufacturer = "Samsung Electronics",
                                        .model_name = "UE40H6400",
                                        .model_number = "AllShare1.0",
                                        .udn = "uuid:0a1b2c3d-samsung"});

// Builds the smallest service description that lists the given actions. Names go in unescaped, so
// they must hold no characters special to XML.
std::string scpd_with(const std::vector<std::string>& actions) {
    std::string list;
    for (const auto& a : actions) {
        list += "<action><name>" + a + "</name></action>";
    }
    return R"(<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">)"
           "<actionList>" +
           list + "</actionList></scpd>";
}

// Whether the firewall tests can change this process's own network.
bool can_change_firewall() {
    // Listing the rules needs the same privilege as changing them, so this works as a probe that
    // alters nothing. It is also false when nft is not installed, as the shell then gives a
    // non-zero status.
    return shell("nft list ruleset >/dev/null 2>&1").status == 0;
}

// Googletest makes a new fixture for each test, so a scripted answer or a written overrides file
// does not carry over to the next.
class Doctor : public ::testing::Test {
  protected:
    void SetUp() override {
        tv_.set_description(kDescription);
        // The Seek line of the report speaks of this list. GetCurrentTransportActions is left out
        // of it but is answered below, and the report still shows its answer.
        tv_.serve_document("/AVTransport/scpd.xml",
                           scpd_with({"SetAVTransportURI", "Play", "Stop", "Pause", "Seek",
                                      "GetPositionInfo", "GetTransportInfo"}));
        // The 60 here is the upper end of the volume range line, so the range is read from the
        // renderer and not taken to be 100.
        tv_.serve_document("/RenderingControl/scpd.xml", FakeRenderer::volume_scpd(0, 60));
        // video/mp4 stands here twice over http-get and once over another protocol, while the
        // report is to list it once. The first entry also carries the DLNA profile name that gets
        // a line of its own.
        tv_.set_sink_protocols(
            "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520,"
            "http-get:*:video/mpeg:*,http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*,"
            "http-get:*:video/mp4:*,rtsp-rtp-udp:*:video/mp4:*");
        tv_.on("GetTransportInfo",
               {FakeRenderer::action_answer(
                   "GetTransportInfo",
                   "<CurrentTransportState>NO_MEDIA_PRESENT</CurrentTransportState>"
                   "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                   "<CurrentSpeed>1</CurrentSpeed>")});
        // Zero times stand for nothing loaded, and the report is to print them as unknown of
        // unknown.
        tv_.on("GetPositionInfo",
               {FakeRenderer::action_answer("GetPositionInfo",
                                            "<Track>0</Track><TrackDuration>0:00:00</TrackDuration>"
                                            "<RelTime>0:00:00</RelTime>")});
        tv_.on("GetCurrentTransportActions",
               {FakeRenderer::action_answer("GetCurrentTransportActions",
                                            "<Actions>Play,Stop</Actions>")});
        tv_.on("GetVolume",
               {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>12</CurrentVolume>")});
        // Just the path: the file is not written here, so a test that writes none sees the report
        // for a missing file.
        overrides_ = dir_.path() + "/overrides.conf";
        // What worked on renderers before is read from the state folder: this test's own.
        ::setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
    }

    // Collects the report in a string. The count is handed out through a pointer so that tests
    // that look only at the text can leave it off.
    std::string report(const DoctorRequest& request, int* problems = nullptr) {
        std::ostringstream out;
        const int n = run_doctor(request, out);
        if (problems) {
            *problems = n;
        }
        return out.str();
    }
    // Without an argument media_file stays empty and no verdict is asked for.
    DoctorRequest request(const std::string& media = "") {
        return {.renderer_url = tv_.description_url(),
                .media_file = media,
                .media_url = "",
                .overrides_file = overrides_};
    }
    // Every request the renderer saw was a question: GETs and Get actions.
    void expect_only_questions() {
        // Looks at the requests received so far, so it has to be called after the reports it is to
        // judge. Plain fetches have the key GET and the reading actions begin with Get, so
        // SetAVTransportURI, Play or Stop would fail here.
        for (const auto& r : tv_.requests()) {
            const std::string key = FakeRenderer::key_of(r);
            EXPECT_TRUE(key == "GET" || key.starts_with("Get")) << key;
        }
    }

    TempDir dir_;
    // The fake is given the same name as the description's friendly name, which the override tests
    // use as a section name.
    FakeRenderer tv_{"[TV] Bedroom"};
    std::string overrides_;
};

TEST_F(Doctor, ReportsTheRendererAndEndsWithNoProblem) {
    // Starts at -1, a count that cannot occur, so a value that was never set is not taken for no
    // problem.
    int problems = -1;
    const std::string text = report(request(), &problems);
    EXPECT_EQ(problems, 0) << text;
    // Several items hold more than one line, which also fixes the order and adjacency of those
    // lines: audio, image and video must follow each other directly.
    for (const std::string& want : std::vector<std::string>{
             "renderer: " + tv_.description_url() + "\n",
             "  interface lo: up, 127.0.0.1/8",
             "  serves on: 127.0.0.1 port 3500 (lo)\n",
             "  route: 127.0.0.1 is on lo's network 127.0.0.0/8\n",
             "  name: [TV] Bedroom\n",
             "  manufacturer: Samsung Electronics\n",
             "  model: UE40H6400 (number AllShare1.0)\n",
             "  UDN: uuid:0a1b2c3d-samsung\n",
             "  device: urn:schemas-upnp-org:device:MediaRenderer:1\n",
             "  services: AVTransport:1, RenderingControl:1, ConnectionManager:1\n",
             "  profile: samsung-pre-tizen (Samsung (before Tizen, 2010-2014))\n",
             "  override: none (" + overrides_ + " does not exist)\n",
             // Grouped by type, each listed once; entries of other protocols left out.
             "  audio: audio/mpeg\n  image: image/jpeg\n  video: video/mp4, video/mpeg\n",
             "  DLNA profiles: AVC_MP4_BL_CIF15_AAC_520\n",
             "  volume range: 0-60\n  volume: 12\n  mute: off\n",
             "  transport state: NO_MEDIA_PRESENT\n",
             "  GetPositionInfo: answers (unknown of unknown)\n",
             "  Seek: listed in its AVTransport service description; current actions: Play,Stop\n",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\n" << text;
    }
    EXPECT_TRUE(text.ends_with("\ndoctor: 0 problems found\n")) << text;
    // A second look besides the count, so a problem line that was printed but not counted is
    // caught too.
    EXPECT_EQ(text.find("problem:"), std::string::npos) << text;
    // Neither media offered nor anything set.
    expect_only_questions();
    // An empty list of requests would pass the check above, so this makes sure the renderer was
    // asked at all.
    EXPECT_FALSE(tv_.requests("GetPositionInfo").empty());
}

// The renderer's sink list and the file's type together decide the verdict: sent unchanged, put
// into another container, converted, or not castable.
TEST_F(Doctor, VerdictOnAFile) {
    const std::string mp4 = dir_.path() + "/clip.mp4";
    const std::string mkv = dir_.path() + "/film.mkv";
    const std::string webm = dir_.path() + "/vp9.webm";
    const std::string flac = dir_.path() + "/song.flac";
    ASSERT_TRUE(velza::testing::make_clip(mp4, 1));
    // H.264 with AAC in Matroska is the remux case: its codecs can go into MPEG-TS as they are.
    // The VP9 and Opus clip next to it must be converted instead.
    ASSERT_TRUE(velza::testing::make_coded_clip(mkv, velza::testing::ClipKind::H264Aac, 1));
    ASSERT_TRUE(velza::testing::make_coded_clip(webm, velza::testing::ClipKind::Vp9Opus, 1));
    ASSERT_TRUE(velza::testing::make_coded_clip(flac, velza::testing::ClipKind::Flac, 1));
    // The length 16 is given because the literal holds zero bytes; without it the string would end
    // after the first 8. The 64 bytes that follow are filler, as only the start of the file has to
    // look like a picture.
    const std::string png = dir_.write(
        "still.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'i'));
    struct Case {
        std::string name;
        std::string sink;
        std::string file;
        std::string verdict;
        std::string reason;  // the start of the reason line ("" for none)
        int problems;
    };
    // An empty sink list means that nothing is known, and the file is then sent as it is. That
    // differs from a list that lacks the type, which leads to a conversion or, for the picture, to
    // a refusal. A remux or transcode is no problem, so the count stays 0.
    const std::vector<Case> cases = {
        {"listed", "http-get:*:video/mp4:*", mp4, "plays as it is",
         "the renderer's list takes video/mp4", 0},
        {"the list unknown", "", mp4, "plays as it is",
         "the renderer's list is unknown; it is sent as video/mp4", 0},
        {"Matroska to a renderer of MPEG-TS", "http-get:*:video/mp2t:*", mkv, "needs a remux",
         "the renderer does not list video/x-matroska; remuxing to MPEG-TS", 0},
        {"VP9 to a renderer of MPEG-TS", "http-get:*:video/mp2t:*", webm, "needs a transcode",
         "the renderer does not list video/webm; ", 0},
        {"FLAC to a renderer of MP3", "http-get:*:audio/mpeg:*", flac, "needs a transcode",
         "the renderer does not list audio/x-flac; converting FLAC to MP3", 0},
        {"a picture it lists no type of", "http-get:*:video/mp4:*", png, "cannot be cast", "", 1},
        {"a file that is not there", "http-get:*:video/mp4:*", dir_.path() + "/none.mp4",
         "cannot be cast", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the list from SetUp for this pass, so each case is judged against its own list
        // alone.
        tv_.set_sink_protocols(c.sink);
        int problems = -1;
        const std::string text = report(request(c.file), &problems);
        EXPECT_EQ(problems, c.problems) << text;
        EXPECT_NE(text.find("\nMedia " + c.file + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  verdict: " + c.verdict + "\n"), std::string::npos) << text;
        // The two cases that cannot be cast have no reason line to check, and an empty reason
        // marks them.
        if (!c.reason.empty()) {
            EXPECT_NE(text.find("  reason: " + c.reason), std::string::npos) << text;
        }
    }
    expect_only_questions();
}

TEST_F(Doctor, TheOffersThatWorkedBeforeAreShown) {
    // Has to come after SetUp has set XDG_STATE_HOME, since the folder is found through it. The
    // path check below makes sure that this test's folder is used and not the user's.
    const cast::RememberedOffers kept = cast::RememberedOffers::in_state_folder();
    EXPECT_EQ(kept.path(), dir_.path() + "/state/velza/offers");
    std::string text = report(request());
    EXPECT_NE(text.find("  remembered offers: none in " + kept.path() + "\n"), std::string::npos)
        << text;

    const cast::Offer mkv{.media_type = "video/x-mkv", .profile_name = false};
    // Kept under the renderer's UDN and the type of the file. The offer's own type may differ, as
    // here: a video/x-matroska file that was taken when sent as video/x-mkv.
    ASSERT_TRUE(kept.remember("uuid:0a1b2c3d-samsung", "video/x-matroska", mkv));
    // An offer of a different UDN, there to show that the report filters by renderer.
    ASSERT_TRUE(
        kept.remember("uuid:another-tv", "video/mp4", cast::Offer{.media_type = "video/mp4"}));
    int problems = -1;
    text = report(request(), &problems);
    EXPECT_EQ(problems, 0) << text;
    EXPECT_NE(
        text.find("  remembered offer: for video/x-matroska: " + cast::offer_text(mkv) + "\n"),
        std::string::npos)
        << text;
    // Only this renderer's.
    EXPECT_EQ(text.find("for video/mp4"), std::string::npos) << text;
}

TEST_F(Doctor, ARendererThatAnswersNoPositionIsAProblem) {
    // Scripted over the good answer of SetUp, so the position query is the one thing that fails
    // and the count must be 1.
    tv_.on("GetPositionInfo", {FakeRenderer::upnp_fault(401, "Invalid Action")});
    int problems = -1;
    const std::string text = report(request(), &problems);
    EXPECT_EQ(problems, 1) << text;
    // Stops at the colon, after which the cause follows.
    EXPECT_NE(text.find("  problem: GetPositionInfo is not answered, so no position is shown and "
                        "seeking is off: "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\ndoctor: 1 problems found\n")) << text;
}

TEST_F(Doctor, TheUsersOverrideIsShownAndABadFileIsAProblem) {
    // The renderer gives its UDN in lower case and the file in upper case, so this works only if
    // case is ignored. The report repeats the section as the file spells it.
    dir_.write("overrides.conf", "[uuid:0A1B2C3D-SAMSUNG]\nmetadata = minimal\ndlna-flags = off\n");
    std::string text = report(request());
    EXPECT_NE(text.find("  override: [uuid:0A1B2C3D-SAMSUNG] on line 1 of " + overrides_ +
                        ": metadata = minimal, dlna-flags = off\n"),
              std::string::npos)
        << text;

    // The renderer's name has brackets of its own. The outer pair belongs to the section, so the
    // header must be read up to its last bracket: [[TV] Bedroom] gives [TV] Bedroom.
    dir_.write("overrides.conf", "[[TV] Bedroom]\nprofile = lg-webos\n");
    text = report(request());
    EXPECT_NE(
        text.find("  override: [[TV] Bedroom] on line 1 of " + overrides_ + ": profile = lg-webos"),
        std::string::npos)
        << text;

    // A file that exists but holds no fitting section gets other words than a file that does not
    // exist.
    dir_.write("overrides.conf", "[Other TV]\nprofile = kodi\n");
    text = report(request());
    EXPECT_NE(text.find("  override: none for this renderer in " + overrides_ + "\n"),
              std::string::npos)
        << text;

    // The section fits this renderer but its value is bad. The whole file is then refused, counted
    // as one problem, and the report goes on with the built-in profiles.
    dir_.write("overrides.conf", "[[TV] Bedroom]\nseek-time = sometimes\n");
    int problems = -1;
    text = report(request(), &problems);
    EXPECT_EQ(problems, 1) << text;
    EXPECT_NE(text.find("  problem: overrides file " + overrides_ +
                        ", line 2: seek-time: \"sometimes\" is not one of on, off; the built-in "
                        "profiles are used\n"),
              std::string::npos)
        << text;
}

TEST_F(Doctor, AFirewallRuleThatDropsTheMediaPortIsNamed) {
    // Decided before anything is changed, so a machine without the privilege skips the test
    // instead of failing it.
    if (!can_change_firewall()) {
        GTEST_SKIP() << "nft cannot change this test's own network (needs root or CAP_NET_ADMIN)";
    }
    // This process's own network: the rule touches nothing else.
    ASSERT_EQ(shell("nft add table ip velza_doctor && nft add chain ip velza_doctor input "
                    "'{ type filter hook input priority 0; policy accept; }' && nft add rule ip "
                    "velza_doctor input tcp dport 3500-4499 drop")
                  .status,
              0);
    int problems = -1;
    // Port 3500 lies inside the dropped range 3500-4499, and the chain otherwise accepts, so this
    // rule has to be the one named.
    const std::string text = report(request(), &problems);
    // The table goes before the text is checked, and with a check that does not end the test, so a
    // wrong report cannot leave the rule behind for later tests.
    EXPECT_EQ(shell("nft delete table ip velza_doctor").status, 0);
    EXPECT_EQ(problems, 1) << text;
    EXPECT_NE(
        text.find("  firewall: nftables: \"tcp dport 3500-4499 drop\" (table ip velza_doctor, "
                  "chain input)\n"),
        std::string::npos)
        << text;
    // Names the port and interface as well as the rule, so the line can be understood without the
    // rest of the report.
    EXPECT_NE(text.find("  problem: the firewall on this machine drops the media port: nftables "
                        "rule \"tcp dport 3500-4499 drop\" in table ip velza_doctor, chain input "
                        "stops TCP port 3500 on lo\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\ndoctor: 1 problems found\n")) << text;
    // The renderer itself answers as before: the drop is this machine's, for the media only.
    EXPECT_NE(text.find("  name: [TV] Bedroom\n"), std::string::npos) << text;
}

// Status 1 covers both a finished report with problems and a refused command line. They are told
// apart by the stream: a report leaves standard error empty, while an option error is written
// there.
TEST_F(Doctor, TheProgramExitsOneOnAProblemAndFollowsTheOptionRules) {
    const std::string t = tv_.description_url();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out_end;  // the end of standard output
        std::string err;
    };
    // The still picture gets as far as a report because the file exists; the missing .mp4 is
    // stopped by the option check before a report is made. That is unlike run_doctor called
    // directly, which gives a missing file the verdict that it cannot be cast.
    const std::vector<Case> cases = {
        {"no problem", {"-doctor", "-t", t}, 0, "\ndoctor: 0 problems found\n", ""},
        {"a file that cannot be cast",
         {"-doctor", "-t", t, "-v", dir_.write("still.png", "\x89PNG\r\n\x1a\nxxxxxxxx")},
         1,
         "\ndoctor: 1 problems found\n",
         ""},
        {"a renderer that is not there",
         {"-doctor", "-t", "http://127.0.0.1:1/description.xml"},
         1,
         "\ndoctor: 1 problems found\n",
         ""},
        // -l stands alone, as ever.
        {"with -l",
         {"-doctor", "-l", "-t", t},
         1,
         "",
         "Encountered error(s): checkflags error: checkLflag error: cant combine -l with other "
         "flags\n"},
        // The file is checked as for a cast.
        {"a -v file that does not exist",
         {"-doctor", "-t", t, "-v", dir_.path() + "/none.mp4"},
         1,
         "",
         "Encountered error(s): checkflags error: checkVflags error: stat " + dir_.path() +
             "/none.mp4: no such file or directory\n"},
        {"-t that is no URL",
         {"-doctor", "-t", "::"},
         1,
         "",
         "Encountered error(s): checkflags error: checkTflag parse error: parse \"::\": missing "
         "protocol scheme\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = velza::cmd::testing::run_velza(
            {.args = c.args, .env = {"XDG_CONFIG_HOME=" + dir_.path() + "/config"}, .limit = 60s});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty out_end fits any output, so for the option errors it is the status and standard
        // error that decide.
        EXPECT_TRUE(r.out.ends_with(c.out_end)) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
    // Where neither nft nor iptables-save can be run, the report says so and counts no problem.
    auto r = velza::cmd::testing::run_velza(
        {.args = {"-doctor", "-t", t},
         .env = {"XDG_CONFIG_HOME=" + dir_.path() + "/config", "PATH=" + dir_.path()},
         .limit = 60s});
    // Not being able to read the rules is no proof that a port is closed, so it must not turn the
    // status to 1. PATH holds just the temporary folder here, where neither tool is to be found.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  firewall: could not read the firewall rules (nft: exec: \"nft\": "
                         "executable file not found in $PATH; iptables-save: exec: "
                         "\"iptables-save\": executable file not found in $PATH)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\ndoctor: 0 problems found\n")) << r.out;
    // Covers the program runs above as well, since they all spoke to this same fake renderer when
    // they got that far.
    expect_only_questions();
}

// The interfaces are real ones made for the test, so the report works from the kernel's own
// addresses and routes.
TEST(DoctorNetwork, AVpnOrARendererOnNoDirectNetworkIsAProblem) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: interfaces in this test's own network";
    }
    // This process's own network: a tunnel as a VPN client makes one, and a second network
    // that leads to the renderer only through a gateway. Neither has a renderer behind it, so
    // the description is not answered either (a problem of its own).
    ASSERT_EQ(shell("ip tuntap add dev tun7 mode tun && ip addr add 10.99.0.1/24 dev tun7 && "
                    "ip link set tun7 up && ip link add lan7 type veth peer name lan7p && "
                    "ip addr add 192.168.50.1/24 dev lan7 && ip link set lan7 up && ip link set "
                    "lan7p up && "
                    "ip route add 10.55.0.0/16 via 192.168.50.254")
                  .status,
              0);
    struct Case {
        std::string name;
        std::string url;
        std::vector<std::string> wants;
    };
    const std::vector<Case> cases = {
        {"through a VPN",
         "http://10.99.0.2:49494/description.xml",
         {"  interface tun7: up, 10.99.0.1/24 (VPN)\n", "  serves on: 10.99.0.1 port 3500 (tun7)\n",
          "  problem: the renderer is reached through tun7, a VPN: "}},
        {"through a gateway",
         "http://10.55.0.9:49494/description.xml",
         {"  serves on: 192.168.50.1 port 3500 (lan7)\n",
          "  route: no network of this machine holds 10.55.0.9; it is reached through the "
          "gateway 192.168.50.254 on lan7\n",
          "  problem: the renderer is on no directly connected network: no network of this "
          "machine holds 10.55.0.9; it is reached through the gateway 192.168.50.254 on lan7\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        // An empty overrides path asks for no file, which keeps overrides out of the count.
        const int problems = run_doctor({.renderer_url = c.url, .overrides_file = ""}, out);
        const std::string text = out.str();
        // One for the way to the renderer and one for the description that cannot be fetched. The
        // report goes on after the first, so both must be there.
        EXPECT_EQ(problems, 2) << text;
        for (const auto& w : c.wants) {
            EXPECT_NE(text.find(w), std::string::npos) << "missing: " << w << "\n" << text;
        }
        EXPECT_NE(text.find("  problem: its description cannot be read: "), std::string::npos)
            << text;
        EXPECT_TRUE(text.ends_with("\ndoctor: 2 problems found\n")) << text;
    }
    // Deleting one end of a veth pair takes the other with it, and the route over lan7 goes too,
    // so these two deletions clear all that was set up.
    EXPECT_EQ(shell("ip link del tun7 && ip link del lan7").status, 0);
}

}  // namespace
}  // namespace velza::doctor
