// The device description readers against a scripted HTTP server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "soapcalls/description.h"
#include "tests/support/http_fixture.h"

namespace velza::soapcalls {
namespace {

using velza::testing::FixtureReply;
using velza::testing::HttpFixture;
using velza::testing::RecordedRequest;

// Builds one service element for a description. The strings go in unescaped, so a case can pass
// line breaks, blanks or a bad escape such as /c%zz straight to the reader, while a bare & or <
// would break the XML. With with_event false the eventSubURL element is left out altogether; an
// empty ev still writes an empty element, and the cases cover both.
std::string service(const std::string& id, const std::string& ctl, const std::string& ev,
                    bool with_event = true) {
    std::string s =
        "<service><serviceType>urn:schemas-upnp-org:service:x:1</serviceType>"
        "<serviceId>" +
        id + "</serviceId><controlURL>" + ctl + "</controlURL>";
    if (with_event) {
        s += "<eventSubURL>" + ev + "</eventSubURL>";
    }
    return s + "</service>";
}

// The ids are matched byte for byte: kAVT with ":1" appended, or the RenderingControl id in lower
// case, is expected to count as another service.
const std::string kAVT = "urn:upnp-org:serviceId:AVTransport";
const std::string kRC = "urn:upnp-org:serviceId:RenderingControl";

// Wraps service elements in a root device. URLBase names a host that appears in no expected URL,
// so a reader that used it for joining would fail these tests. The first line, with its line
// break, is 22 characters long, and RefusesBadDescriptions cuts off exactly that many to put
// another XML declaration in front; change the two together.
std::string description(const std::string& services, const std::string& device_extra = "") {
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>"
           "<URLBase>http://10.1.2.3:9/ignored/</URLBase>"
           "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>Lab TV</friendlyName>" +
           device_extra + "<serviceList>" + services + "</serviceList></device></root>";
}

// Sets only the content type and the body; the status stays at FixtureReply's default. Cases that
// need another status or a broken reply fill in a FixtureReply themselves.
FixtureReply ok(std::string body) {
    FixtureReply r;
    r.headers = {{"Content-Type", "text/xml"}};
    r.body = std::move(body);
    return r;
}

// Serves one reply under every path.
class DescriptionTest : public ::testing::Test {
  protected:
    void serve(FixtureReply reply) {
        // The reply is captured by value and copied out for each request, so one serve() answers
        // both readers in a row, and a later serve() in the same test replaces it for the next
        // case.
        fixture_.set_handler([reply](const RecordedRequest&) { return reply; });
    }
    // Carries no slash at its end: paths are appended with their own, and the expected URLs are
    // written as "@/ctl" on that footing.
    std::string base() const { return fixture_.base_url(); }
    // Starts with a blank reply until a test sets its own handler. GoogleTest builds a new object
    // for each TEST_F, so the recorded requests start from none and a test can check their exact
    // number.
    HttpFixture fixture_{[](const RecordedRequest&) { return FixtureReply{}; }};
};

// One description and the three URLs it must yield. An empty expected string means the reader
// succeeds and leaves that URL empty.
struct ExtractCase {
    std::string name;
    std::string body;
    std::string path;  // the description URL's path (and query), which plays no part
    std::string control, event, rendering;  // expected, "@" stands for the fixture's base URL
};

std::string expand(const std::string& s, const std::string& base) {
    auto at = s.find('@');
    return at == std::string::npos ? s : s.substr(0, at) + base + s.substr(at + 1);
}

// Service paths are joined to the root of the description's host, not to its folder:
// "upnp/control/AVTransport1" in /deep/folder/description.xml?x=1 gives base +
// "/upnp/control/AVTransport1". That differs from ordinary relative URL resolution, which would
// keep /deep/folder/. A missing AVTransport event URL becomes "/", while a missing
// RenderingControl stays empty and is no error.
TEST_F(DescriptionTest, ExtractsServiceURLs) {
    const std::vector<ExtractCase> cases = {
        {"relative control and event paths",
         description(service(kAVT, "upnp/control/AVTransport1", "upnp/event/AVTransport1") +
                     service(kRC, "upnp/control/RenderingControl1", "upnp/event/rc")),
         "/deep/folder/description.xml?x=1", "@/upnp/control/AVTransport1",
         "@/upnp/event/AVTransport1", "@/upnp/control/RenderingControl1"},
        {"paths beginning with a slash",
         description(service(kAVT, "/ctl/avt", "/evt/avt") + service(kRC, "/ctl/rc", "/evt/rc")),
         "/description.xml", "@/ctl/avt", "@/evt/avt", "@/ctl/rc"},
        {"no eventSubURL gives the single slash", description(service(kAVT, "/ctl/avt", "", false)),
         "/d.xml", "@/ctl/avt", "@/", ""},
        {"empty eventSubURL gives the single slash", description(service(kAVT, "/ctl/avt", "")),
         "/d.xml", "@/ctl/avt", "@/", ""},
        {"no RenderingControl leaves it empty",
         description(service("urn:upnp-org:serviceId:ConnectionManager", "/cm", "/cme") +
                     service(kAVT, "/ctl/avt", "/evt/avt")),
         "/d.xml", "@/ctl/avt", "@/evt/avt", ""},
        {"full URLs on the description's host stand as they are, other ports too",
         description(service(kAVT, "http://127.0.0.1:1234/ctl", "http://127.0.0.1:1234/evt") +
                     service(kRC, "https://127.0.0.1/rc", "/e")),
         "/d.xml", "http://127.0.0.1:1234/ctl", "http://127.0.0.1:1234/evt",
         "https://127.0.0.1/rc"},
        {"white space around URLs is trimmed",
         description(service(kAVT, "\n      /ctl/avt\n    ", " \t/evt/avt\r\n") +
                     service(kRC, "\n   http://127.0.0.1:1234/rc  \n", "/e")),
         "/d.xml", "@/ctl/avt", "@/evt/avt", "http://127.0.0.1:1234/rc"},
        {"white space alone is an empty URL", description(service(kAVT, "/ctl/avt", "\n   \n")),
         "/d.xml", "@/ctl/avt", "@/", ""},
        {"a later service with the same id overwrites",
         description(service(kAVT, "/first", "/first-e") + service(kAVT, "/second", "/second-e")),
         "/d.xml", "@/second", "@/second-e", ""},
        {"serviceId compared byte for byte",
         description(service(kAVT + ":1", "/wrong", "/wrong") + service(kAVT, "/right", "/e") +
                     service("urn:upnp-org:serviceId:renderingcontrol", "/rc", "/e")),
         "/d.xml", "@/right", "@/e", ""},
        {"prefixed element names match by local name",
         "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:serviceList>"
         "<d:service><d:serviceId>" +
             kAVT +
             "</d:serviceId><d:controlURL>/p/ctl</d:controlURL>"
             "<d:eventSubURL>/p/evt</d:eventSubURL></d:service></d:serviceList></d:device>"
             "</d:root>",
         "/d.xml", "@/p/ctl", "@/p/evt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler must be in place before the fetch, since the fetch makes its request at once
        // and the previous case's body would otherwise answer it.
        serve(ok(c.body));
        auto got = fetch_renderer_services(base() + c.path);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->av_transport_control_url, expand(c.control, base()));
        EXPECT_EQ(got->av_transport_event_url, expand(c.event, base()));
        EXPECT_EQ(got->rendering_control_url, expand(c.rendering, base()));
    }
}

// Checks the joining without a network, so hosts that don't exist can be used. The scheme comes
// out in lower case and the user and password are dropped, but the host keeps its capitals, its
// IPv6 brackets and its port.
TEST(DescriptionJoin, KeepsSchemeAndHostAsWritten) {
    struct Case {
        std::string url;
        std::string control;
    };
    const std::vector<Case> cases = {
        {"http://User:pw@Renderer.local:8080/x/d.xml?q=1#f", "http://Renderer.local:8080/ctl"},
        {"HTTP://10.0.0.5:49494/d.xml", "http://10.0.0.5:49494/ctl"},
        {"http://[::1]:49494/d.xml", "http://[::1]:49494/ctl"},
        // The zone stays escaped, so the joined URL still reads back.
        {"http://[fe80::1%25eth0]:49494/d.xml", "http://[fe80::1%25eth0]:49494/ctl"},
    };
    // One path comes without a leading slash and one with it; both must end up directly under the
    // host.
    const std::string body = description(service(kAVT, "ctl", "/evt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = services_from_description(c.url, body);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->av_transport_control_url, c.control);
        EXPECT_EQ(got->av_transport_event_url, c.control.substr(0, c.control.size() - 4) + "/evt");
    }
}

TEST_F(DescriptionTest, FaultsInTheBodyAreTheReadStep) {
    // The status and headers came; the body breaks off before its announced end.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    // The first body stops after 14 of 4000 announced bytes. In the second, the chunk size E is
    // hexadecimal for 14, just the length of "<root><device>", so that chunk is whole and only the
    // closing zero-length chunk is missing. A reader that took the end of the connection for the
    // end of the body would wrongly reach the XML step.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shorter than its length", head + "Content-Length: 4000\r\n\r\n<root><device>"},
        {"a chunked body cut off",
         head + "Transfer-Encoding: chunked\r\n\r\nE\r\n<root><device>\r\n"},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        FixtureReply cut;
        // The raw text brings its own status line and headers, which is how the announced length
        // can disagree with the bytes that follow.
        cut.raw = raw;
        serve(cut);
        auto ex = fetch_renderer_services(base() + "/d.xml");
        ASSERT_FALSE(ex);
        // Only the prefix is checked, as it names the step that failed; the text after it depends
        // on which way the body was cut.
        EXPECT_TRUE(ex.error().message().starts_with("DMRextractor read error: "))
            << ex.error().message();
        auto fn = fetch_friendly_name(base() + "/d.xml");
        ASSERT_FALSE(fn);
        EXPECT_TRUE(
            fn.error().message().starts_with("failed to read response body for GetFriendlyName: "))
            << fn.error().message();
    }
}

TEST_F(DescriptionTest, SendsOnePlainGetWithConnectionClose) {
    serve(ok(description(service(kAVT, "/c", "/e"))));
    ASSERT_TRUE(fetch_renderer_services(base() + "/desc.xml?a=b"));
    ASSERT_TRUE(fetch_friendly_name(base() + "/name.xml"));
    auto reqs = fixture_.requests();
    // Two calls must leave exactly two requests: neither reader probes the server first or asks
    // twice.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The query has to reach the renderer, although it plays no part in joining the service URLs.
    EXPECT_EQ(reqs[0].target, "/desc.xml?a=b");
    EXPECT_EQ(reqs[0].header("Connection"), "close");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].target, "/name.xml");
    EXPECT_EQ(reqs[1].header("Connection"), "close");
}

TEST_F(DescriptionTest, FollowsRedirects) {
    fixture_.set_handler([](const RecordedRequest& r) {
        // Only the old path redirects. Every other path gets the description, so the chain ends
        // after one hop.
        if (r.target == "/old.xml") {
            FixtureReply rep;
            rep.status = 302;
            rep.headers = {{"Location", "/new.xml"}};
            return rep;
        }
        return ok(description(service(kAVT, "/c", "/e")));
    });
    auto got = fetch_renderer_services(base() + "/old.xml");
    ASSERT_TRUE(got) << got.error().message();
    // The joining uses the URL that was asked for; both name the same host here.
    EXPECT_EQ(got->av_transport_control_url, base() + "/c");
    auto name = fetch_friendly_name(base() + "/old.xml");
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "Lab TV");
}

// A renderer is one host: a description that points its services at another host is refused,
// whatever the form of the URL, and the message names the URL.
// The RenderingControl's eventSubURL, where its volume and mute events are subscribed to. Only
// the poll's GetVolume is spared by it, so one left out stays empty (no single "/" as for the
// AVTransport's), and one that leaves the renderer's host is dropped, not refused.
TEST(DescriptionParse, TheRenderingControlsEventURL) {
    struct Case {
        const char* name;
        std::string services;
        std::string events;  // expected
    };
    // Each case carries a valid AVTransport, because a description without one is refused as a
    // whole and the RenderingControl's event URL could not be looked at.
    const std::string avt = service(kAVT, "/ctl", "/evt");
    const std::vector<Case> cases = {
        {"relative", avt + service(kRC, "/rc", "upnp/event/rc"),
         "http://10.77.0.1:49494/upnp/event/rc"},
        {"with a slash, blanks around", avt + service(kRC, "/rc", "\n  /evt/rc \n"),
         "http://10.77.0.1:49494/evt/rc"},
        {"a full URL on the host, another port", avt + service(kRC, "/rc", "http://10.77.0.1:1/e"),
         "http://10.77.0.1:1/e"},
        {"left out", avt + service(kRC, "/rc", "", false), ""},
        {"empty", avt + service(kRC, "/rc", ""), ""},
        {"at a third host", avt + service(kRC, "/rc", "http://10.77.0.3/e"), ""},
        {"no RenderingControl", avt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = services_from_description("http://10.77.0.1:49494/description.xml",
                                             description(c.services));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->rendering_control_event_url, c.events);
        // Dropping the RenderingControl's event URL must leave the AVTransport's untouched.
        EXPECT_EQ(got->av_transport_event_url, "http://10.77.0.1:49494/evt");
    }
}

// One control URL or AVTransport event URL on another host fails the whole description, even when
// the other services are in order. A host name counts as another host than the address, so
// localhost is refused here by its text.
TEST(DescriptionHost, ServicesElsewhereAreRefused) {
    struct Case {
        std::string name;
        std::string services;
        std::string message;
    };
    const std::string refused = " is not on the renderer's host \"10.77.0.1\"";
    const std::vector<Case> cases = {
        {"control URL at this machine", service(kAVT, "http://127.0.0.1:8080/ctl", "/evt"),
         "DMRextractor invalid AvtransportControlURL: \"http://127.0.0.1:8080/ctl\"" + refused},
        {"event URL at a third host", service(kAVT, "/ctl", "http://10.77.0.3:49494/evt"),
         "DMRextractor invalid AvtransportEventSubURL: \"http://10.77.0.3:49494/evt\"" + refused},
        {"rendering control at a third host",
         service(kAVT, "/ctl", "/evt") + service(kRC, "https://10.77.0.3/rc", "/e"),
         "DMRextractor invalid RenderingControlURL: \"https://10.77.0.3/rc\"" + refused},
        {"a name for another host", service(kAVT, "  http://localhost:49494/ctl\n", "/evt"),
         "DMRextractor invalid AvtransportControlURL: \"http://localhost:49494/ctl\"" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = services_from_description("http://10.77.0.1:49494/description.xml",
                                             description(c.services));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
    // Paths that only look like other hosts stay on the description's host.
    auto paths =
        services_from_description("http://10.77.0.1:49494/d.xml",
                                  description(service(kAVT, "//10.77.0.3/ctl", "@10.77.0.3/e")));
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->av_transport_control_url, "http://10.77.0.1:49494//10.77.0.3/ctl");
    EXPECT_EQ(paths->av_transport_event_url, "http://10.77.0.1:49494/@10.77.0.3/e");
}

// The description's own redirect may move it on its host, never to another one.
TEST_F(DescriptionTest, RedirectToAnotherHostIsNotFollowed) {
    HttpFixture other(
        [](const RecordedRequest&) { return ok(description(service(kAVT, "/c", "/e"))); },
        "127.0.0.2");
    fixture_.set_handler([&](const RecordedRequest&) {
        FixtureReply rep;
        rep.status = 307;
        rep.headers = {{"Location", other.base_url() + "/d.xml"}};
        return rep;
    });
    // The message quotes the URL that was asked for first and the refused target last, so both
    // ends of the redirect can be seen in it.
    const std::string target = "\"" + other.base_url() + "/d.xml\"";
    auto got = fetch_renderer_services(base() + "/old.xml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "DMRextractor Do GET error: Get \"" + base() +
                                         "/old.xml\": redirect to another host refused: " + target);
    auto name = fetch_friendly_name(base() + "/old.xml");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(),
              "failed to send HTTP request for GetFriendlyName: Get \"" + base() +
                  "/old.xml\": redirect to another host refused: " + target);
    // The error text alone would not show that the target was left alone; an empty record proves
    // that no request reached it.
    EXPECT_TRUE(other.requests().empty());
}

struct FailCase {
    std::string name;
    // A whole reply, not just a body, since the error page also needs its own status and headers.
    FixtureReply reply;
    std::string path;
    std::string message;  // exact; "@" stands for the fixture's base URL
};

TEST_F(DescriptionTest, RefusesBadDescriptions) {
    // The readers don't stop at the status: the 404 page is parsed like any other body and fails
    // because its document element is html, not root.
    FixtureReply not_found;
    not_found.status = 404;
    not_found.headers = {{"Content-Type", "text/html"}};
    not_found.body =
        "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
    FixtureReply empty = ok("");
    // The cases fail at different steps, and the message tells which: parsing the XML, finding an
    // AVTransport in the root device's own service list, or checking the joined URLs. A bad escape
    // is reported in the joined form, so "/c%zz" appears as "@/c%zz" with the base URL filled in.
    const std::vector<FailCase> cases = {
        {"AVTransport only in an embedded device",
         ok("<root><device><friendlyName>Hub</friendlyName><deviceList><device><serviceList>" +
            service(kAVT, "/c", "/e") + "</serviceList></device></deviceList></device></root>"),
         "/d.xml", "something broke somewhere - wrong DMR URL?"},
        {"no AVTransport at all", ok(description(service(kRC, "/rc", "/e"))), "/d.xml",
         "something broke somewhere - wrong DMR URL?"},
        {"an HTML error page", not_found, "/d.xml",
         "DMRextractor unmarshal error: expected element type <root> but have <html>"},
        {"an empty body", empty, "/d.xml", "DMRextractor unmarshal error: EOF"},
        {"a document element other than root", ok("<scpd><device/></scpd>"), "/d.xml",
         "DMRextractor unmarshal error: expected element type <root> but have <scpd>"},
        {"another declared encoding",
         ok("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
            description(service(kAVT, "/c", "/e")).substr(22)),
         "/d.xml",
         "DMRextractor unmarshal error: xml: encoding \"ISO-8859-1\" declared but "
         "Decoder.CharsetReader is nil"},
        {"an invalid control URL", ok(description(service(kAVT, "/c%zz", "/e"))), "/d.xml",
         "DMRextractor invalid AvtransportControlURL: parse \"@/c%zz\": invalid URL escape "
         "\"%zz\""},
        {"an invalid event URL", ok(description(service(kAVT, "/c", "/e%zz"))), "/d.xml",
         "DMRextractor invalid AvtransportEventSubURL: parse \"@/e%zz\": invalid URL escape "
         "\"%zz\""},
        {"an invalid RenderingControl URL",
         ok(description(service(kAVT, "/c", "/e") + service(kRC, "/r%zz", "/e"))), "/d.xml",
         "DMRextractor invalid RenderingControlURL: parse \"@/r%zz\": invalid URL escape "
         "\"%zz\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        auto got = fetch_renderer_services(base() + c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), expand(c.message, base()));
    }
}

TEST(DescriptionURL, RefusesURLsWithoutSchemeOrHost) {
    struct Case {
        std::string url;
        std::string message;  // "" when only the prefix is fixed
    };
    const std::vector<Case> cases = {
        {"/description.xml", ""},
        {"127.0.0.1:49494/description.xml", ""},
        {"http:///description.xml", ""},
        {"http://h:p/d.xml",
         "DMRextractor parse error: parse \"http://h:p/d.xml\": invalid port "
         "\":p\" after host"},
        {"http://h/%zz",
         "DMRextractor parse error: parse \"http://h/%zz\": invalid URL escape "
         "\"%zz\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = fetch_renderer_services(c.url);
        ASSERT_FALSE(got);
        if (c.message.empty()) {
            EXPECT_TRUE(got.error().message().starts_with("DMRextractor parse error: "))
                << got.error().message();
        } else {
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST(DescriptionURL, ConnectionRefusedIsTheSendStep) {
    // A port that was just free: bind and close a fixture to learn one.
    int port = 0;
    {
        // The inner block ends the fixture's life, and with it the listening socket, before the
        // URL is fetched; the port is copied out first.
        HttpFixture gone([](const RecordedRequest&) { return FixtureReply{}; });
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/d.xml";
    auto ex = fetch_renderer_services(url);
    ASSERT_FALSE(ex);
    // The rest of the message after the URL is the connection error's own text, so only the part
    // up to it is fixed.
    EXPECT_TRUE(
        ex.error().message().starts_with("DMRextractor Do GET error: Get \"" + url + "\": "))
        << ex.error().message();
    auto name = fetch_friendly_name(url);
    ASSERT_FALSE(name);
    EXPECT_TRUE(name.error().message().starts_with(
        "failed to send HTTP request for GetFriendlyName: Get \"" + url + "\": "))
        << name.error().message();
}

TEST_F(DescriptionTest, BoundsTimeAndSize) {
    // A renderer that never answers is given up after the overall time-out.
    FixtureReply slow = ok(description(service(kAVT, "/c", "/e")));
    // The reply does come, but only after 8 seconds. With the limit of 7.5 seconds checked below,
    // a reader that simply waited for it would fail the test.
    slow.delay = std::chrono::seconds(8);
    serve(slow);
    auto start = std::chrono::steady_clock::now();
    auto ex = fetch_renderer_services(base() + "/slow.xml");
    // Taken straight after the first fetch, so the second reader's wait, which follows, is not
    // counted in it.
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ex);
    EXPECT_TRUE(ex.error().message().starts_with("DMRextractor Do GET error: "))
        << ex.error().message();
    EXPECT_LT(waited, std::chrono::milliseconds(7500));
    auto name = fetch_friendly_name(base() + "/slow.xml");
    ASSERT_FALSE(name);
    EXPECT_TRUE(
        name.error().message().starts_with("failed to send HTTP request for GetFriendlyName: "))
        << name.error().message();

    // A body past 1 MiB is refused instead of being parsed or kept.
    std::string huge = description(service(kAVT, "/c", "/e"));
    // 2u << 20 is 2097152 bytes, twice the bound of 1048576. The filler sits in a proper element,
    // so the document stays well formed and its size is the only ground for refusing it.
    huge.insert(huge.find("<serviceList>"),
                "<manufacturer>" + std::string(2u << 20, 'x') + "</manufacturer>");
    serve(ok(huge));
    ex = fetch_renderer_services(base() + "/huge.xml");
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().message(),
              "DMRextractor read error: description body exceeds 1048576 bytes");
    name = fetch_friendly_name(base() + "/huge.xml");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(),
              "failed to read response body for GetFriendlyName: description body exceeds "
              "1048576 bytes");

    // Exactly at the bound is still read.
    std::string full = description(service(kAVT, "/c", "/e"));
    // The 7 is the length of "<!--" and "-->" together. With a description of 700 bytes the blanks
    // number 1048576 - 700 - 7 = 1047869, and the sum is the bound exactly. XML allows a comment
    // after the document element, so the padded text still parses.
    std::string pad = "<!--" + std::string(kDescriptionMaxBody - full.size() - 7, ' ') + "-->";
    serve(ok(full + pad));
    ASSERT_EQ((full + pad).size(), kDescriptionMaxBody);
    ex = fetch_renderer_services(base() + "/full.xml");
    ASSERT_TRUE(ex) << ex.error().message();
}

// The name reader is laxer than the service reader: it takes any document element, needs no
// service list and returns an empty string, not an error, when the root device has no name. It
// also keeps the blanks around the text, where service URLs are trimmed.
TEST_F(DescriptionTest, ReadsFriendlyName) {
    struct Case {
        std::string name;
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", description(""), "Lab TV"},
        {"entities decoded, blanks kept",
         "<root><device><friendlyName>  Living &amp; Room &#x263A; </friendlyName></device></root>",
         "  Living & Room \xE2\x98\xBA "},
        {"only blanks", "<root><device><friendlyName> \t </friendlyName></device></root>", " \t "},
        {"any document element", "<html><device><friendlyName>Odd</friendlyName></device></html>",
         "Odd"},
        {"no friendlyName", "<root><device><modelName>M</modelName></device></root>", ""},
        {"an HTML error page has none",
         "<html><head><title>404</title></head><body>Not Found</body></html>", ""},
        {"only an embedded device's name does not count",
         "<root><device><deviceList><device><friendlyName>Inner</friendlyName></device>"
         "</deviceList></device></root>",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(ok(c.body));
        auto got = fetch_friendly_name(base() + "/d.xml");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// For this reader, XML faults carry the same "failed to read response body" prefix as a body that
// was cut off, so a caller can't tell the two apart by the prefix. A malformed URL fails one step
// earlier, with its own prefix.
TEST_F(DescriptionTest, FriendlyNameFailures) {
    struct Case {
        std::string name;
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty body", "", "failed to read response body for GetFriendlyName: EOF"},
        {"another declared encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><device><friendlyName>X"
         "</friendlyName></device></root>",
         "failed to read response body for GetFriendlyName: xml: encoding \"ISO-8859-1\" "
         "declared but Decoder.CharsetReader is nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(ok(c.body));
        auto got = fetch_friendly_name(base() + "/d.xml");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
    auto bad = fetch_friendly_name("http://h:p/d.xml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to create NewRequest for GetFriendlyName: parse \"http://h:p/d.xml\": "
              "invalid port \":p\" after host");
}

// The parse halves, which the fuzz targets drive, give what the network readers give.
TEST(DescriptionParse, HalvesGiveWhatTheReadersGive) {
    const std::string desc =
        "<root><device><friendlyName>TV</friendlyName><serviceList><service>"
        "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
        "<controlURL>ctl</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList>"
        "</device></root>";
    // The description lies in /d/, yet "ctl" must come out directly under the host, the same
    // joining as through the network reader.
    auto ex = services_from_description("http://10.0.0.5:49152/d/desc.xml", desc);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(ex->av_transport_control_url, "http://10.0.0.5:49152/ctl");
    EXPECT_EQ(ex->av_transport_event_url, "http://10.0.0.5:49152/evt");
    EXPECT_EQ(friendly_name_from_description(desc).value_or("?"), "TV");

    auto bad = services_from_description("http://10.0.0.5/", "");
    ASSERT_FALSE(bad);
    // rfind with position 0 can match only at the very start, so this checks for a prefix.
    EXPECT_EQ(bad.error().message().rfind("DMRextractor unmarshal error: ", 0), 0u);
}

}  // namespace
}  // namespace velza::soapcalls
