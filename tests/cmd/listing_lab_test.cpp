// The program's discovery paths end to end: `velza -l` and the checks that search, against
// scripted SSDP answers inside a private namespace, and against a real gmediarender in the
// network lab (scripts/lab.sh). No search ever leaves a namespace these tests made.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/description_pages.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/run_velza.h"
#include "tests/support/ssdp_responder.h"

namespace velza::cmd {
namespace {

using testing::run_velza;
using testing::RunSpec;
using velza::testing::HttpFixture;
using velza::testing::RendererLab;
using velza::testing::SsdpResponder;
using velza::testing::SsdpScriptedAnswer;

// The service type that `avt` puts into a scripted answer. The one answer of version 2 in the
// tests spells its type out instead.
const std::string kAVT1 = "urn:schemas-upnp-org:service:AVTransport:1";

// The descriptions behind the scripted answers, by location.
const HttpFixture::Handler describe =
    velza::testing::description_pages({{"/twin1.xml", "Twin"},
                                       {"/twin2.xml", "Twin"},
                                       {"/upper.xml", "Living Room"},
                                       {"/lower.xml", "living room"},
                                       {"/v2.xml", "Version Two"},
                                       {"/bed.xml", "Bedroom"}});

// Builds one block of the listing exactly as `-l` prints it, so the expected output is compared
// byte for byte. The blank line after the URL belongs to the block, while the single newline
// before the first block does not: callers put it in front themselves. An empty name leaves
// "Model: " with its trailing space.
std::string entry(int n, const std::string& name, const std::string& url) {
    return "Device " + std::to_string(n) + "\n--------\nModel: " + name + "\nURL:   " + url +
           "\n\n";
}

// The whole of standard error when a search finds nothing, final newline included. The text names
// checkTflag for `-l` as well as for `-v`, so both cases share this constant.
const std::string kNoRenderers =
    "Encountered error(s): checkflags error: checkTflag service loading error: loadSSDPservices: "
    "No available Media Renderers\n";

TEST(ListingInner, ScriptedNetwork) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Listing.ScriptedNetwork makes";
    }
    // Has to come before the first search: a fresh namespace starts with its loopback down, and
    // the scripted answers travel over it.
    ASSERT_TRUE(velza::testing::enable_loopback_multicast());
    velza::testing::TempDir dir;
    // Nothing creates this file, and the folder is new, so the stat of it must fail with a path
    // the test knows in full.
    const std::string missing = dir.path() + "/missing.mp4";
    HttpFixture http(describe);
    auto at = [&](const std::string& path) { return http.base_url() + path; };
    auto avt = [&](const std::string& path) { return SsdpScriptedAnswer{kAVT1, at(path), ""}; };
    // Eight answers, of which six are listed: /fail.xml yields no description and /bed.xml is
    // answered as upnp:rootdevice, which is no AVTransport service. They stand out of sorted
    // order, so a listing that merely kept the order of arrival would fail.
    const std::vector<SsdpScriptedAnswer> mixed = {
        avt("/twin1.xml"),
        avt("/upper.xml"),
        {"urn:schemas-upnp-org:service:AVTransport:2", at("/v2.xml"), ""},
        avt("/fail.xml"),
        avt("/noname.xml"),
        avt("/lower.xml"),
        {"upnp:rootdevice", at("/bed.xml"), ""},
        avt("/twin2.xml"),
    };

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool responder;
        int answer_searches;  // searches the responder answers (-1: all)
        int status;
        std::string out;
        std::string err;
        int searches;  // M-SEARCHes the responder saw
    };
    // The expected order is that of the bytes of the names: the empty name first, then "Living
    // Room", both "Twin" entries by URL, "Version Two", and "living room" last because lower case
    // sorts after upper case. The search counts pin the order of the checks: 0 for `-tc` shows
    // that ffmpeg is looked for before any search, and 1 for `-l -version` shows that the search
    // runs before the flags are refused.
    const std::vector<Case> cases = {
        {"the listing",
         {"-l"},
         {},
         true,
         -1,
         0,
         "\n" + entry(1, "", at("/noname.xml")) + entry(2, "Living Room", at("/upper.xml")) +
             entry(3, "Twin", at("/twin1.xml")) + entry(4, "Twin", at("/twin2.xml")) +
             entry(5, "Version Two", at("/v2.xml")) + entry(6, "living room", at("/lower.xml")),
         "",
         1},
        {"-l on a network without renderers", {"-l"}, {}, false, -1, 1, "", kNoRenderers, 0},
        {"-l then -version",
         {"-l", "-version"},
         {},
         true,
         -1,
         1,
         "",
         "Encountered error(s): checkflags error: checkLflag error: cant combine -l with other "
         "flags\n",
         1},
        {"one search only: the responder answers the first and the listing shows it",
         {"-l"},
         {},
         true,
         1,
         0,
         "\n" + entry(1, "", at("/noname.xml")) + entry(2, "Living Room", at("/upper.xml")) +
             entry(3, "Twin", at("/twin1.xml")) + entry(4, "Twin", at("/twin2.xml")) +
             entry(5, "Version Two", at("/v2.xml")) + entry(6, "living room", at("/lower.xml")),
         "",
         1},
        {"-tc without ffmpeg fails before any search",
         {"-tc", "-v", missing},
         {"PATH=/nonexistent-velza"},
         true,
         -1,
         1,
         "",
         "Encountered error(s): checkflags error: checkTCflag parse error: exec: \"ffmpeg\": "
         "executable file not found in $PATH\n",
         0},
        {"a missing -v without renderers fails in the search",
         {"-v", missing},
         {},
         false,
         -1,
         1,
         "",
         kNoRenderers,
         0},
        {"a missing -v is looked up after the search",
         {"-v", missing},
         {},
         true,
         -1,
         1,
         "",
         "Encountered error(s): checkflags error: checkVflags error: stat " + missing +
             ": no such file or directory\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one case, so the count starts at zero and no responder of an earlier case can
        // answer the next search. It stays null where the case wants a silent network, and then
        // there is nothing to count searches with.
        std::unique_ptr<SsdpResponder> responder;
        if (c.responder) {
            responder = std::make_unique<SsdpResponder>(mixed, c.answer_searches);
        }
        auto r = run_velza(RunSpec{.args = c.args, .env = c.env});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (responder) {
            EXPECT_EQ(static_cast<int>(responder->searches().size()), c.searches);
        }
    }
}

TEST(Listing, ScriptedNetwork) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    // The string must match the suite and name of the inner test, so renaming one means changing
    // the other.
    EXPECT_EQ(velza::testing::run_self_in_netns("ListingInner.ScriptedNetwork"), 0);
}

TEST(Listing, FindsARealRenderer) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    RendererLab lab("cmd", "Lab TV");
    // The lab's own output goes into the failure message, since without it a renderer that did not
    // start could not be told from a broken script.
    ASSERT_TRUE(lab.up()) << lab.up_output();
    // The prefix runs the program in the lab's namespace named by LAB_CP_NS, while the test
    // process stays where it is.
    auto r =
        run_velza(RunSpec{.args = {"-l"}, .prefix = {"ip", "netns", "exec", lab.var("LAB_CP_NS")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Comparing the whole output also proves that exactly one renderer was found. The address is
    // written out here and must follow the lab's setup if that changes.
    EXPECT_EQ(r.out, "\n" + entry(1, "Lab TV", "http://10.77.0.1:49494/description.xml"));
}

TEST(Listing, FindsARendererOfAVTransport2) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    // rygel-playbin announces its AVTransport service in version 2 only.
    RendererLab lab("cmd", "Lab Rygel", "rygel");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    auto r =
        run_velza(RunSpec{.args = {"-l"}, .prefix = {"ip", "netns", "exec", lab.var("LAB_CP_NS")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The URL comes from the lab and not from a literal as in the gmediarender test. A match shows
    // that a renderer without version 1 of the service is still listed.
    EXPECT_EQ(r.out, "\n" + entry(1, "Lab Rygel", lab.var("LAB_DESC_URL")));
}

}  // namespace
}  // namespace velza::cmd
