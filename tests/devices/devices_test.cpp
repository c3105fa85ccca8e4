// The device picker, and discovery against scripted SSDP answers inside a private network
// namespace (the search never leaves it).

#include <gtest/gtest.h>

#include <net/if.h>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "tests/support/description_pages.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_documents.h"
#include "tests/support/ssdp_responder.h"

namespace velza::devices {
namespace {

using velza::testing::FixtureReply;
using velza::testing::HttpFixture;
using velza::testing::RecordedRequest;
using velza::testing::SsdpResponder;
using velza::testing::SsdpScriptedAnswer;

TEST(DevicePicker, PicksInByteOrderOfNames) {
    // Given out of order, so that picking by position of insertion would fail.
    const RendererList map = {{"b", "http://b/"}, {"A", "http://A/"}, {"a", "http://a/"}};
    struct Case {
        int position;
        std::string want;  // "" for the refusal
    };
    // Positions count from 1. By bytes, "A" (0x41) comes before "a" (0x61) and "a" before "b"
    // (0x62), so 1, 2 and 3 give A, a and b. Zero, a negative position and one past the end get
    // the same refusal.
    const std::vector<Case> cases = {{1, "http://A/"}, {2, "http://a/"}, {3, "http://b/"},
                                     {0, ""},          {-1, ""},         {4, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        auto got = pick_renderer(map, c.position);
        if (c.want.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "devicePicker: Requested device not available");
            // The refusal is an error of its own and wraps no other.
            EXPECT_EQ(got.error().cause(), nullptr);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
    auto empty = pick_renderer({}, 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "devicePicker: Requested device not available");
    // Bytes past ASCII sort after every ASCII name, as unsigned bytes do.
    auto high = pick_renderer({{"\xC3\x89"
                                "cran",
                                "http://e/"},
                               {"zz", "http://z/"}},
                              1);
    // 0xC3 is 195 as an unsigned byte and sorts after "z" at 122; compared as signed char it would
    // be negative and come first. The literal is split after \x89 because the "c" that follows is
    // a hex digit and would be read as part of the escape.
    ASSERT_TRUE(high);
    EXPECT_EQ(*high, "http://z/");
}

TEST(DevicePicker, SameNamedRenderersArePickedInTheOrderOfTheirURLs) {
    const RendererList twins = {{"Twin", "http://10.0.0.9/d.xml", "uuid:9"},
                                {"Twin", "http://10.0.0.1/d.xml", "uuid:1"}};
    // Proves that the list keeps both: a container keyed by name alone would have dropped one and
    // left nothing at position 2.
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_EQ(pick_renderer(twins, 1).value_or(""), "http://10.0.0.1/d.xml");
    EXPECT_EQ(pick_renderer(twins, 2).value_or(""), "http://10.0.0.9/d.xml");
}

// Builds an answer with just the fields the tests vary: who sent it, where it points, the
// interface it came by (0 for none known) and the service type, which is a renderer's unless told
// otherwise.
SsdpAnswer answer(std::string from, std::string location, unsigned scope_id = 0,
                  std::string st = "urn:schemas-upnp-org:service:AVTransport:1") {
    return {.st = std::move(st),
            .location = std::move(location),
            .usn = {},
            .server = {},
            .from = std::move(from),
            .scope_id = scope_id};
}

// An answer is followed only to the host that sent it: any host may answer a search, and must
// not make the caster fetch from another (its own loopback least of all).
TEST(LocationToRead, OnlyOnTheHostThatAnswered) {
    // The link-local cases need the index of a real interface, because the expected URLs hold its
    // name. Index 0 means that no such interface exists, and the cases would then test something
    // else.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        std::string name;
        SsdpAnswer a;
        std::string want;  // "" for not followed
    };
    // Hosts are compared as addresses, not as text: 2001:DB8:0::5 and 2001:db8::5 are the same,
    // and the URL is returned as it was written. Ports play no part in the match. A link-local
    // address means something only together with an interface, so the zone is set from the index
    // of the answer: index of lo gives %25lo, where %25 is the escaped percent sign a URL needs. A
    // zone the renderer sent names an interface on its own side and is replaced.
    const std::vector<Case> cases = {
        {"on the sender", answer("10.0.0.5", "http://10.0.0.5:49152/d.xml"),
         "http://10.0.0.5:49152/d.xml"},
        {"the caster's loopback", answer("10.0.0.5", "http://127.0.0.1:8099/d.xml"), ""},
        {"another host of the network", answer("10.0.0.5", "http://10.0.0.6:49152/d.xml"), ""},
        {"a name, which could resolve anywhere", answer("10.0.0.5", "http://localhost/d.xml"), ""},
        {"no http", answer("10.0.0.5", "file://10.0.0.5/etc/shadow"), ""},
        {"unparsable", answer("10.0.0.5", "http://10.0.0.5:x/"), ""},
        {"no sender known", answer("", "http://10.0.0.5/d.xml"), ""},
        {"IPv6 written another way", answer("2001:db8::5", "http://[2001:DB8:0::5]:80/d.xml"),
         "http://[2001:DB8:0::5]:80/d.xml"},
        {"IPv6 of another host", answer("2001:db8::5", "http://[2001:db8::6]/d.xml"), ""},
        {"IPv4-mapped form of the sender is another address",
         answer("10.0.0.5", "http://[::ffff:10.0.0.5]/d.xml"), ""},
        {"link-local: reached through the interface the answer came by",
         answer("fe80::5", "http://[fe80::5]:49494/d.xml", lo),
         "http://[fe80::5%25lo]:49494/d.xml"},
        {"link-local: the renderer's own zone is replaced",
         answer("fe80::5", "http://[fe80::5%25tv0]:49494/d.xml", lo),
         "http://[fe80::5%25lo]:49494/d.xml"},
        {"link-local without the interface", answer("fe80::5", "http://[fe80::5]/d.xml"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(location_to_read(c.a), c.want);
    }
}

// A flood from one host is cut at that host's bound, so it cannot crowd out the others; the
// bound for the total still holds across many hosts.
TEST(PlanDescriptionReads, BoundedPerHostAndInAll) {
    // The flood is put first on purpose: if only the total were bounded, its 10000 locations would
    // use up the plan before the answer of the other host was looked at.
    std::vector<SsdpAnswer> answers;
    for (int i = 0; i < 10000; ++i) {
        answers.push_back(answer("10.0.0.66", "http://10.0.0.66/d" + std::to_string(i) + ".xml"));
    }
    answers.push_back(answer("10.0.0.5", "http://10.0.0.5:49152/d.xml"));
    answers.push_back(
        answer("10.0.0.5", "http://10.0.0.5:49152/d.xml", 0, "upnp:rootdevice"));  // no renderer
    answers.push_back(answer("10.0.0.5", "http://10.0.0.5:49152/d.xml"));          // a repeat
    auto plan = plan_description_reads(answers);
    // The flooding host fills its bound and the other host adds one. Neither the root device
    // answer nor the repeat adds a location.
    ASSERT_EQ(plan.locations.size(), kMaxLocationsPerHost + 1);
    EXPECT_EQ(plan.locations.back(), "http://10.0.0.5:49152/d.xml");
    // This list runs parallel to the answers, with one entry for each, so a caller can go from an
    // answer to its description. An empty entry means that nothing is read for that answer.
    ASSERT_EQ(plan.answer_location.size(), answers.size());
    // Indices 0 up to one below the bound are accepted, so the entry at the bound itself is the
    // first that is refused. The last three answers sit at 10000, 10001 and 10002: the renderer,
    // the root device, which gets nothing although its location is read for the renderer, and the
    // repeat, which still points at the shared location.
    EXPECT_EQ(plan.answer_location[0], "http://10.0.0.66/d0.xml");
    EXPECT_EQ(plan.answer_location[kMaxLocationsPerHost], "");  // past the host's bound
    EXPECT_EQ(plan.answer_location[10000], "http://10.0.0.5:49152/d.xml");
    EXPECT_EQ(plan.answer_location[10001], "");
    EXPECT_EQ(plan.answer_location[10002], "http://10.0.0.5:49152/d.xml");

    // 30 hosts of 8 locations each: the first 100 distinct locations are read, no more.
    std::vector<SsdpAnswer> many;
    // 240 distinct locations, with few enough for each host that the bound per host does not cut
    // in. The plan must then be the first 100 in order of arrival: index 99 is 12 * 8 + 3, so the
    // last one read is /d3.xml of host 10.0.1.13.
    for (int h = 0; h < 30; ++h) {
        for (int i = 0; i < 8; ++i) {
            const std::string host = "10.0.1." + std::to_string(h + 1);
            many.push_back(answer(host, "http://" + host + "/d" + std::to_string(i) + ".xml"));
        }
    }
    plan = plan_description_reads(many);
    EXPECT_EQ(plan.locations.size(), kMaxLocations);
    EXPECT_EQ(plan.locations.back(), many[kMaxLocations - 1].location);
}

// Callers tell "nothing found" from other failures by identity, not by text: wrapping keeps the
// match, while a new error with the very same message does not match.
TEST(ErrNoRenderers, IsOneSharedValue) {
    EXPECT_EQ(kErrNoRenderers.message(), "loadSSDPservices: No available Media Renderers");
    Error wrapped = wrap("checkTflag service loading error", kErrNoRenderers);
    EXPECT_TRUE(is(wrapped, kErrNoRenderers));
    EXPECT_FALSE(is(Error("loadSSDPservices: No available Media Renderers"), kErrNoRenderers));
}

// Ends in a single digit for the version, which lets the cases build other versions by cutting the
// last character and adding their own.
const std::string kAVT1 = "urn:schemas-upnp-org:service:AVTransport:1";

// Descriptions by location, and the broken ones of description_pages.
const HttpFixture::Handler describe =
    velza::testing::description_pages({{"/bedroom.xml", "Bedroom"},
                                       {"/twin1.xml", "Twin"},
                                       {"/twin2.xml", "Twin"},
                                       {"/upper.xml", "Alpha"},
                                       {"/lower.xml", "alpha"},
                                       {"/beta.xml", "beta"},
                                       {"/v2.xml", "Version Two"},
                                       {"/kitchen-a.xml", "Kitchen"},
                                       {"/kitchen-b.xml", "Kitchen"},
                                       {"/kitchen-a-moved.xml", "Kitchen"}},
                                      {{"/kitchen-a.xml", "uuid:kitchen-a"},
                                       {"/kitchen-b.xml", "uuid:kitchen-b"},
                                       {"/kitchen-a-moved.xml", "uuid:kitchen-a"}});

// And a renderer whose description is a Samsung's of 2016, to see the profile discovery gives.
FixtureReply describe_with_family(const RecordedRequest& r) {
    // Handles the one page that needs a manufacturer and model, and passes every other target on
    // to the plain descriptions.
    if (r.target == "/samsung.xml") {
        FixtureReply rep;
        rep.body = velza::testing::family_description({.friendly_name = "[TV] Samsung 7 Series",
                                                       .manufacturer = "Samsung Electronics",
                                                       .model_name = "UE55KS7000",
                                                       .model_number = "AllShare1.0",
                                                       .udn = "uuid:samsung"});
        return rep;
    }
    return describe(r);
}

TEST(DiscoveryInner, ScriptedAnswers) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Discovery.InPrivateNetwork makes";
    }
    ASSERT_TRUE(velza::testing::enable_loopback_multicast());
    HttpFixture http(describe_with_family);
    // Locations are built from the address of the running fixture, so the expected lists use the
    // same helper as the answers.
    auto at = [&](const std::string& path) { return http.base_url() + path; };
    auto avt = [&](const std::string& path) { return SsdpScriptedAnswer{kAVT1, at(path), ""}; };

    struct Case {
        std::string name;
        std::vector<SsdpScriptedAnswer> answers;
        RendererList want;  // empty: kErrNoRenderers
    };
    // Each row gives the answers in order of arrival and the list they must lead to. For example,
    // kitchen-a, kitchen-b and kitchen-a-moved are three locations but two UDNs; the third answer
    // replaces the first, so the list holds the moved URL and kitchen-b. Where a description has
    // no UDN, the location takes its place, which keeps the two "Twin" pages apart. Versions 1, 2
    // and 3 of the service count, while 4, a missing version and another case of the letters do
    // not.
    const std::vector<Case> cases = {
        // A renderer is known by its UDN: one name twice is two renderers, in the order of
        // their URLs whatever the order of the answers.
        {"two renderers of one name, each with its UDN",
         {avt("/kitchen-b.xml"), avt("/kitchen-a.xml")},
         {{"Kitchen", at("/kitchen-a.xml"), "uuid:kitchen-a"},
          {"Kitchen", at("/kitchen-b.xml"), "uuid:kitchen-b"}}},
        {"two renderers of one name without UDNs: known by their locations",
         {avt("/twin2.xml"), avt("/twin1.xml")},
         {{"Twin", at("/twin1.xml")}, {"Twin", at("/twin2.xml")}}},
        {"one UDN at two locations is one renderer: the later answer wins",
         {avt("/kitchen-a.xml"), avt("/kitchen-b.xml"), avt("/kitchen-a-moved.xml")},
         {{"Kitchen", at("/kitchen-a-moved.xml"), "uuid:kitchen-a"},
          {"Kitchen", at("/kitchen-b.xml"), "uuid:kitchen-b"}}},
        {"repeated answers make one entry",
         {avt("/bedroom.xml"), {"upnp:rootdevice", at("/bedroom.xml"), ""}, avt("/bedroom.xml")},
         {{"Bedroom", at("/bedroom.xml")}}},
        {"a renderer of AVTransport:2 only",
         {{kAVT1.substr(0, kAVT1.size() - 1) + "2", at("/v2.xml"), ""}},
         {{"Version Two", at("/v2.xml")}}},
        {"a renderer of AVTransport:3 only",
         {{kAVT1.substr(0, kAVT1.size() - 1) + "3", at("/v2.xml"), ""}},
         {{"Version Two", at("/v2.xml")}}},
        {"one renderer announcing :1 and :2 is one entry, its names sorted with the others",
         {{kAVT1.substr(0, kAVT1.size() - 1) + "2", at("/twin1.xml"), ""},
          avt("/twin1.xml"),
          avt("/upper.xml")},
         {{"Alpha", at("/upper.xml")}, {"Twin", at("/twin1.xml")}}},
        {"service type compared byte for byte",
         {{"urn:schemas-upnp-org:service:avtransport:1", at("/v2.xml"), ""},
          {"urn:schemas-upnp-org:service:AVTransport:4", at("/v2.xml"), ""},
          {"urn:schemas-upnp-org:service:AVTransport:", at("/v2.xml"), ""},
          {"urn:schemas-upnp-org:device:MediaRenderer:2", at("/v2.xml"), ""},
          {"upnp:rootdevice", at("/v2.xml"), ""}},
         {}},
        {"a failing description is skipped",
         {avt("/fail.xml"), avt("/bedroom.xml"), avt("/garbled.xml")},
         {{"Bedroom", at("/bedroom.xml")}}},
        {"a failing description alone finds nothing", {avt("/fail.xml")}, {}},
        // The answer's status is not examined: an error page is a document without a name.
        {"an HTML error page reads as a nameless renderer",
         {avt("/missing.xml")},
         {{"", at("/missing.xml")}}},
        {"an empty friendly name is a name",
         {avt("/bedroom.xml"), avt("/noname.xml")},
         {{"", at("/noname.xml")}, {"Bedroom", at("/bedroom.xml")}}},
        {"upper and lower case names",
         {avt("/beta.xml"), avt("/lower.xml"), avt("/upper.xml")},
         {{"Alpha", at("/upper.xml")}, {"alpha", at("/lower.xml")}, {"beta", at("/beta.xml")}}},
        // The profile is matched from the description discovery read.
        {"a Samsung among others",
         {avt("/samsung.xml"), avt("/bedroom.xml")},
         {{"Bedroom", at("/bedroom.xml")},
          {"[TV] Samsung 7 Series", at("/samsung.xml"), "uuid:samsung",
           "Samsung (Tizen, 2015 on)"}}},
        {"junk, huge junk and answers without LOCATION are skipped",
         {{"", "", std::string("\x00\xff junk\r\n\r\n", 11)},
          {"", "", "HTTP/1.1 200 OK\r\nST: " + kAVT1 + "\r\n\r\n"},
          {"", "",
           "NOTIFY * HTTP/1.1\r\nNT: " + kAVT1 + "\r\nLOCATION: " + at("/v2.xml") + "\r\n\r\n"},
          {"", "", std::string(60000, '\x01')},
          avt("/bedroom.xml")},
         {{"Bedroom", at("/bedroom.xml")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the searches checked below are those of this case alone. It
        // must be listening before the search starts.
        SsdpResponder responder(c.answers);
        // Forgets the fetches of earlier cases, which often use the same pages and would look like
        // repeated reads in the check at the end.
        http.clear();
        // The argument reaches the network as the MX header, which is checked below as "mx: 1".
        auto got = discover_renderers(1);
        if (c.want.empty()) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(is(got.error(), kErrNoRenderers)) << got.error().message();
            EXPECT_EQ(got.error().message(), "loadSSDPservices: No available Media Renderers");
        } else {
            ASSERT_TRUE(got) << got.error().message();
            // A renderer the table leaves without a profile gets the generic one.
            RendererList want;
            // Taken by value because the list's elements cannot be changed in place. The filled-in
            // copies go into a new list, which sorts them again.
            for (Renderer r : c.want) {
                if (r.profile.empty()) {
                    r.profile = "generic";
                }
                want.insert(r);
            }
            // Compares the lists as a whole, so an extra or missing renderer fails as well as a
            // wrong field.
            EXPECT_EQ(*got, want);
        }
        auto searches = responder.searches();
        // Must hold before front() is used, which is undefined on an empty list.
        ASSERT_FALSE(searches.empty());
        std::string lower = searches.front();
        // Header names may be written in any case, so the request is lowered before the search for
        // text. The lambda takes unsigned char because std::tolower is undefined for negative
        // values, which plain char can give for bytes past ASCII.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        // The search asks for everything and sorts out the renderers from the answers, which is
        // how one search can find versions 1, 2 and 3 together.
        EXPECT_NE(lower.find("st: ssdp:all\r\n"), std::string::npos) << searches.front();
        EXPECT_NE(lower.find("mx: 1\r\n"), std::string::npos) << searches.front();
        // Each distinct location is read once per search.
        auto reqs = http.requests();
        std::vector<std::string> targets;
        for (const auto& r : reqs) {
            targets.push_back(r.target);
        }
        std::vector<std::string> unique = targets;
        // std::unique drops only neighbouring duplicates, so the copy is sorted first. If
        // /twin1.xml, answered as :1 and :2, were fetched twice, the copy would be one shorter
        // than the original and the check would fail.
        std::sort(unique.begin(), unique.end());
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        EXPECT_EQ(unique.size(), targets.size());
    }
}

// Relies on a namespace in which nobody has turned on loopback multicast, so it leaves out the
// call that the scripted test starts with.
TEST(DiscoveryInner, SearchWithoutMulticastFails) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that Discovery.InPrivateNetwork makes";
    }
    // A fresh namespace has only a loopback that is down: no interface can carry the search.
    auto got = discover_renderers(1);
    ASSERT_FALSE(got);
    // Only the prefix is fixed, as what follows is the reason the search failed.
    EXPECT_TRUE(got.error().message().starts_with("LoadSSDPservices search error: "))
        << got.error().message();
    // A search that could not be sent must not pass for a network without renderers, or the user
    // would look for the fault in the wrong place.
    EXPECT_FALSE(is(got.error(), kErrNoRenderers));
}

TEST(Discovery, InPrivateNetwork) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    // Two separate runs, because the inner tests need opposite conditions: the first turns on
    // multicast over loopback, and the second needs a namespace where that has not been done. Both
    // names must match the inner tests.
    EXPECT_EQ(velza::testing::run_self_in_netns("DiscoveryInner.ScriptedAnswers"), 0);
    EXPECT_EQ(velza::testing::run_self_in_netns("DiscoveryInner.SearchWithoutMulticastFails"), 0);
}

}  // namespace
}  // namespace velza::devices
