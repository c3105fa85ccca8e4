// What a renderer says it plays: the Sink list read from GetProtocolInfo (against the fake
// renderer over real sockets), which types it takes, and the media plan of a cast made from it.

#include "soapcalls/sink_protocols.h"

#include <gtest/gtest.h>

#include <functional>

#include "soapcalls/description.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/soap_wire.h"

namespace velza::soapcalls {
namespace {

using testing::FakeRenderer;

// The list rygel-playbin answers, shortened.
const std::string kRygelSink =
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO,"
    "http-get:*:audio/l16;rate=44100;channels=2:DLNA.ORG_PN=LPCM,"
    "rtsp:*:video/x-matroska:*,"
    "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*,http-get:*:video/x-theora+ogg:*";

// gmediarender's list (GStreamer's names), shortened from its 338 entries.
const std::string kGmediarenderSink =
    "http-get:*:audio/mpeg:*,http-get:*:audio/x-matroska:*,http-get:*:video/mpeg:*,"
    "http-get:*:video/mpegts:*,http-get:*:video/quicktime:*,http-get:*:video/webm:*,"
    "http-get:*:video/x-flv:*,http-get:*:video/x-matroska:*,http-get:*:image/jpeg:*";

// Types are compared as a whole vector, so their order counts as well as their presence. An entry
// counts when its protocol is http-get or the wildcard, which is why rygel's Matroska entry over
// rtsp is missing from the first result. Parameters are cut: audio/l16;rate=44100;channels=2 reads
// as audio/l16.
TEST(SinkProtocols, ReadsTheContentFormatsOfHttpGetEntries) {
    struct Case {
        const char* name;
        std::string sink;
        std::vector<std::string> types;
    };
    // Bad entries are dropped without an error. Of the malformed ones, two have too few fields and
    // the other two have an empty content format, yet a missing fourth field is tolerated. The
    // literal \\, spells one backslash and a comma, which must not end the entry.
    const std::vector<Case> cases = {
        {"rygel's kind of list",
         kRygelSink,
         {"video/mp4", "video/mpeg", "audio/l16", "audio/mpeg", "image/jpeg",
          "video/x-theora+ogg"}},
        {"blanks, case and an empty entry",
         " HTTP-GET:*:Video/MP4:* ,, http-get:*:audio/mpeg:*",
         {"video/mp4", "audio/mpeg"}},
        {"wildcards", "http-get:*:*:*,http-get:*:video/*:*", {"*", "video/*"}},
        {"any protocol", "*:*:audio/flac:*", {"audio/flac"}},
        {"an escaped comma stays inside its entry",
         "http-get:*:video/mp4:DLNA.ORG_PS=1\\,2,http-get:*:audio/mpeg:*",
         {"video/mp4", "audio/mpeg"}},
        {"no fourth field", "http-get:*:video/mp4", {"video/mp4"}},
        {"malformed entries", "video/mp4,http-get:video/mp4,:::,http-get:*::*", {}},
        {"other spellings of one type",
         "http-get:*:video/x-mkv:*,http-get:*:audio/x-flac:*",
         {"video/x-matroska", "audio/flac"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_sink_protocols(c.sink).types, c.types);
    }
}

// The question is normalised just as the list is: case, parameters and alternative spellings do
// not matter on either side. So audio/l16; rate=48000 is taken although rygel lists rate=44100.
TEST(SinkProtocols, WhichTypesAreTaken) {
    struct Case {
        std::string sink;
        std::string type;
        bool taken;
    };
    const std::vector<Case> cases = {
        {kRygelSink, "video/mp4", true},
        {kRygelSink, "VIDEO/MP4", true},
        {kRygelSink, "audio/l16; rate=48000", true},
        {kRygelSink, "video/x-matroska", false},  // only over RTSP
        {kRygelSink, "video/webm", false},
        {kRygelSink, "video/x-flv", false},
        {"http-get:*:video/x-mkv:*", "video/x-matroska", true},
        {"http-get:*:video/flv:*", "video/x-flv", true},
        {"http-get:*:audio/x-wav:*", "audio/wav", true},
        {"http-get:*:video/*:*", "video/webm", true},
        {"http-get:*:video/*:*", "audio/mpeg", false},
        {"http-get:*:*:*", "application/octet-stream", true},
        // gmediarender lists GStreamer's name of the MP4 family, and plays MP4.
        {"http-get:*:video/quicktime:*", "video/mp4", true},
        {"http-get:*:video/mp4:*", "video/quicktime", false},
        {"", "video/mp4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink + " / " + c.type);
        EXPECT_EQ(parse_sink_protocols(c.sink).accepts(c.type), c.taken);
    }
}

// For video the transcode argument alone decides whether to convert, and the list only picks the
// output type or raises a note. For audio it is the reverse: the argument is ignored, and
// conversion happens when a known list lacks the source but has a format to convert to.
TEST(SinkProtocols, MediaPlan) {
    // An optional without a value, as opposed to list(""), which holds a SinkProtocols with no
    // types. Both must lead to the same plan.
    const std::optional<SinkProtocols> unknown;
    const auto list = [](const std::string& s) { return std::optional(parse_sink_protocols(s)); };
    struct Case {
        const char* name;
        std::string source;
        bool transcode;
        std::optional<SinkProtocols> sink;
        struct {
            std::string media_type;
            bool transcode;
            // Stays empty unless the source is served as it is and a non-empty list does not take
            // it; then it repeats the source type.
            std::string unlisted_type;
            // Follows the source and not the plan: the WMA row is converted to MP3 and still
            // expects false here, while every video row expects true.
            bool transcodable;
        } want;
    };
    // When transcoding video, the type announced is the list's own name for MPEG-TS, the first one
    // if there are several, then FLV, then video/mp2t even if the list lacks it. Audio tries MP3,
    // AAC and LPCM in that order. The LPCM row expects audio/L16 with a capital L, unlike the
    // lower-case audio/l16 parsed from rygel's list.
    const std::vector<Case> cases = {
        {"listed, served as it is",
         "video/mp4",
         false,
         list(kRygelSink),
         {"video/mp4", false, "", true}},
        {"not listed: a note, and cast anyway",
         "video/x-matroska",
         false,
         list(kRygelSink),
         {"video/x-matroska", false, "video/x-matroska", true}},
        {"unknown list: no note",
         "video/x-matroska",
         false,
         unknown,
         {"video/x-matroska", false, "", true}},
        {"an empty list is an unknown one",
         "video/webm",
         false,
         list(""),
         {"video/webm", false, "", true}},
        {"transcoded for MPEG-TS and not FLV: the list's own MPEG-TS type",
         "video/x-matroska",
         true,
         list(kRygelSink),
         {"video/mpeg", true, "", true}},
        {"the first MPEG-TS type of the list",
         "video/mp4",
         true,
         list("http-get:*:video/vnd.dlna.mpeg-tts:*,http-get:*:video/mpeg:*"),
         {"video/vnd.dlna.mpeg-tts", true, "", true}},
        {"video/mp2t",
         "video/mp4",
         true,
         list("http-get:*:VIDEO/MP2T:*"),
         {"video/mp2t", true, "", true}},
        {"MPEG-TS and FLV listed: MPEG-TS",
         "video/mp4",
         true,
         list("http-get:*:video/mpeg:*,http-get:*:video/x-flv:*"),
         {"video/mpeg", true, "", true}},
        {"FLV and no MPEG-TS listed: FLV",
         "video/mp4",
         true,
         list("http-get:*:video/mp4:*,http-get:*:video/x-flv:*"),
         {"video/x-flv", true, "", true}},
        {"neither listed: MPEG-TS, which most televisions take",
         "video/mp4",
         true,
         list("http-get:*:video/mp4:*"),
         {"video/mp2t", true, "", true}},
        {"unknown list: MPEG-TS",
         "video/x-matroska",
         true,
         unknown,
         {"video/mp2t", true, "", true}},
        {"gmediarender: an MP4 is listed",
         "video/mp4",
         false,
         list(kGmediarenderSink),
         {"video/mp4", false, "", true}},
        {"gmediarender: it lists MPEG-TS (and FLV), so its MPEG-TS type",
         "video/mp4",
         true,
         list(kGmediarenderSink),
         {"video/mpeg", true, "", true}},
        {"audio is never transcoded",
         "audio/mpeg",
         true,
         list(kRygelSink),
         {"audio/mpeg", false, "", false}},
        {"audio not listed, -tc or not: converted to MP3 where listed",
         "audio/x-ms-wma",
         false,
         list(kRygelSink),
         {"audio/mpeg", true, "", false}},
        {"then AAC",
         "audio/x-flac",
         false,
         list("http-get:*:audio/aac:*,http-get:*:audio/L16;rate=44100;channels=2:*"),
         {"audio/aac", true, "", false}},
        {"then LPCM",
         "audio/ogg",
         true,
         list("http-get:*:audio/L16;rate=48000;channels=2:*,http-get:*:video/mp4:*"),
         {"audio/L16", true, "", false}},
        {"audio not listed and none of those: a note",
         "audio/x-flac",
         false,
         list("http-get:*:audio/x-ms-wma:*"),
         {"audio/x-flac", false, "audio/x-flac", false}},
        {"audio with an unknown list: served as it is",
         "audio/x-flac",
         true,
         unknown,
         {"audio/x-flac", false, "", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = plan_media(c.source, c.transcode, c.sink);
        EXPECT_EQ(got.media_type, c.want.media_type);
        EXPECT_EQ(got.transcode, c.want.transcode);
        EXPECT_EQ(got.unlisted_type, c.want.unlisted_type);
        EXPECT_EQ(got.transcodable, c.want.transcodable);
    }
}

// Two steps in a fixed order: the device description yields the ConnectionManager control URL, and
// only that URL can be asked for the list.
TEST(SinkProtocols, AskedOfTheRenderer) {
    FakeRenderer renderer;
    renderer.set_sink_protocols(kRygelSink);
    auto services = fetch_renderer_services(renderer.description_url());
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(services->connection_manager_url, renderer.connection_manager_url());

    auto got = get_sink_protocols(services->connection_manager_url);
    ASSERT_TRUE(got) << got.error().message();
    // The expected value comes from the parser itself, so this checks only that the list survives
    // the trip through the SOAP answer; the table tests above pin the parsing.
    EXPECT_EQ(got->types, parse_sink_protocols(kRygelSink).types);
    auto reqs = renderer.requests("GetProtocolInfo");
    // Guards reqs[0] below, and shows that one call sends one request and that fetching the
    // description sends none of its own.
    ASSERT_EQ(reqs.size(), 1u);
    wire::expect_request(reqs[0], "POST /ConnectionManager/control HTTP/1.1",
                         wire::soap_lines("ConnectionManager", "GetProtocolInfo"));
    // The action has no input arguments, so its element is empty, and it is written as a start and
    // an end tag rather than in the short form.
    EXPECT_NE(reqs[0].body.find("<u:GetProtocolInfo "
                                "xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
                                "</u:GetProtocolInfo>"),
              std::string::npos)
        << reqs[0].body;
}

TEST(SinkProtocols, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::function<void(FakeRenderer&)> script;
        // Appended to the fake's base URL, which is known only once the renderer runs. The value
        // :x is a marker that selects a fixed bad URL instead.
        std::string url_path;
        // Only the start is compared, because the XML and URL errors go on with details that are
        // not pinned here.
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"a fault",
         [](FakeRenderer& r) {
             r.on("GetProtocolInfo", {FakeRenderer::upnp_fault(401, "Invalid Action")});
         },
         "/ConnectionManager/control", "GetProtocolInfo refused: UPnP error 401: Invalid Action"},
        {"not XML",
         [](FakeRenderer& r) {
             // An element that is never closed is not well-formed XML, so decoding fails before
             // any Sink list can be looked for.
             testing::FixtureReply reply;
             reply.body = "<html>";
             r.on("GetProtocolInfo", {reply});
         },
         "/ConnectionManager/control", "GetProtocolInfo XML Decode error: "},
        {"a bad URL", [](FakeRenderer&) {}, ":x", "GetProtocolInfo parse error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        c.script(renderer);
        // The port x is not a number, so this URL fails to parse and the fake is not involved.
        auto got = get_sink_protocols(c.url_path == ":x" ? "http://h:x/"
                                                         : renderer.base_url() + c.url_path);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << got.error().message();
    }
    // A renderer without the service, or that answers nothing, is no fault of the cast: the
    // front ends go on with an unknown list.
    FakeRenderer silent;
    // With no list set and no reply scripted, the call still succeeds and returns no types, which
    // plan_media handles like an unknown list.
    EXPECT_TRUE(get_sink_protocols(silent.connection_manager_url())->types.empty());
}

}  // namespace
}  // namespace velza::soapcalls
