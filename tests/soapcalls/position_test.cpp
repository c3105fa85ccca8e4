// Position, seeking and the volume range: the time values renderers write, the answers of
// GetPositionInfo and GetCurrentTransportActions, the seek target rules, the exact requests on
// the wire, and the Volume range of a RenderingControl service description.

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "soapcalls/description.h"
#include "soapcalls/position.h"
#include "soapcalls/soap_builders.h"
#include "tests/support/cast_fixture.h"
#include "tests/support/soap_wire.h"

namespace velza::soapcalls {
namespace {

using namespace std::chrono_literals;
using castfixture::cast_to;
using std::chrono::seconds;
using testing::FakeRenderer;
using testing::FixtureReply;
using wire::expect_request;
using wire::soap_lines;

std::string soap_envelope(const std::string& inner) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

std::string position_answer(const std::string& rel, const std::string& duration,
                            const std::string& track_uri = "") {
    return soap_envelope(
        "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<Track>1</Track><TrackDuration>" +
        duration + "</TrackDuration><TrackMetaData></TrackMetaData><TrackURI>" + track_uri +
        "</TrackURI><RelTime>" + rel +
        "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime><RelCount>2147483647</RelCount>"
        "<AbsCount>2147483647</AbsCount></u:GetPositionInfoResponse>");
}

std::string Fault(const std::string& code, const std::string& description) {
    return soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        code + "</errorCode>" +
        (description.empty() ? "" : "<errorDescription>" + description + "</errorDescription>") +
        "</UPnPError></detail></s:Fault>");
}

FixtureReply Answer(int status, std::string body) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(MediaTime, ParsesWhatRenderersWrite) {
    struct Case {
        std::string text;
        std::optional<seconds> want;
    };
    const Case cases[] = {
        {"0:01:05", 65s},
        {"00:01:05", 65s},
        {"1:00:00", 3600s},
        {"123:59:59", 123h + 59min + 59s},
        {"0:42:10.000", 42min + 10s},
        {"0:00:07.5", 7s},
        {"0:00:07.12/25", 7s},  // the F0/F1 fraction
        {"  0:00:09\n", 9s},
        {"0:1:2", 62s},  // single digits from careless writers
        {"9999:59:59", 9999h + 59min + 59s},
        // Unknown: the renderer does not say.
        {"NOT_IMPLEMENTED", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0:00:00", std::nullopt},
        {"00:00:00.000", std::nullopt},
        // Garbage, negative, huge.
        {"-0:00:05", std::nullopt},
        {"+0:00:05", std::nullopt},
        {"0:60:00", std::nullopt},
        {"0:00:60", std::nullopt},
        {"0:000:05", std::nullopt},
        {"0:00", std::nullopt},
        {"65", std::nullopt},
        {"::", std::nullopt},
        {"a:bc:de", std::nullopt},
        {"0:00:05.", std::nullopt},
        {"0:00:05.1/", std::nullopt},
        {"0:00:05 trailing", std::nullopt},
        {std::string("0:00:05\0"
                     "0",
                     9),
         std::nullopt},
        {"10001:00:00", std::nullopt},
        {"99999999:00:00", std::nullopt},
        {"999999999999999999999:00:00", std::nullopt},
        {"0:00:01." + std::string(30, '9'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(parse_media_time(c.text), c.want);
    }
}

// Random text made of what times are made of: whatever reads as a time is a believable one, and
// its label reads back as the same time.
TEST(MediaTime, RandomTextNeverGivesNonsense) {
    std::mt19937 rng(4242);
    const std::string_view alphabet = "0123456789012345::::.-/+ N";
    std::uniform_int_distribution<std::size_t> len(0, 11);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    int times = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string in(len(rng), '\0');
        for (char& c : in) {
            c = alphabet[pick(rng)];
        }
        auto t = parse_media_time(in);
        if (!t) {
            continue;
        }
        ++times;
        ASSERT_GT(*t, 0s) << in;
        ASSERT_LE(*t, kLongestMediaTime) << in;
        ASSERT_EQ(parse_media_time(format_media_time(*t)), *t) << in;
        auto answer = parse_position_answer(position_answer(in, in));
        ASSERT_TRUE(answer) << in;
        ASSERT_EQ(answer->rel_time, t);
    }
    EXPECT_GT(times, 0) << "the alphabet makes times at all";
}

TEST(MediaTime, FormatsAsTargetsAndLabels) {
    struct Case {
        seconds t;
        std::string want;
    };
    for (const Case& c :
         {Case{0s, "0:00:00"}, Case{65s, "0:01:05"}, Case{42min + 10s, "0:42:10"},
          Case{10h, "10:00:00"}, Case{123h + 4min + 5s, "123:04:05"}, Case{-5s, "0:00:00"}}) {
        EXPECT_EQ(format_media_time(c.t), c.want);
        if (c.t > 0s) {
            EXPECT_EQ(parse_media_time(c.want), c.t) << "reads back";
        }
    }
}

TEST(PositionAnswer, ReadsRelTimeAndDurationOrSaysWhyNot) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<PositionInfo> want;  // nullopt: an error
        std::string error_prefix;
    };
    const Case cases[] = {
        {"playing", position_answer("0:01:05", "0:42:10"), PositionInfo{65s, 42min + 10s, ""}, ""},
        {"duration unknown", position_answer("0:00:03", "NOT_IMPLEMENTED"),
         PositionInfo{3s, std::nullopt, ""}, ""},
        {"nothing known", position_answer("0:00:00", "0:00:00"), PositionInfo{}, ""},
        {"empty values", position_answer("", ""), PositionInfo{}, ""},
        {"garbage values", position_answer("soon", "-1:00:00"), PositionInfo{}, ""},
        {"huge values", position_answer("2147483647:00:00", "99999999999:59:59"), PositionInfo{},
         ""},
        // Which stream of ours the RelTime counts in, escaped as the renderer sends it.
        {"track URI",
         position_answer("0:00:02", "", " http://10.0.0.2:3500/m.mp4?start=23&amp;a=1\n"),
         PositionInfo{2s, std::nullopt, "http://10.0.0.2:3500/m.mp4?start=23&a=1"}, ""},
        {"no values", soap_envelope("<u:GetPositionInfoResponse xmlns:u=\"x\"/>"), PositionInfo{},
         ""},
        {"fault", Fault("701", "Transition not available"), std::nullopt,
         "GetPositionInfoSoapCall fault: Transition not available"},
        {"fault without description", Fault("501", ""), std::nullopt,
         "GetPositionInfoSoapCall fault: UPnP error 501"},
        {"other answer", soap_envelope("<u:PlayResponse xmlns:u=\"x\"/>"), std::nullopt,
         "GetPositionInfoSoapCall answer without GetPositionInfoResponse"},
        {"not XML", "<html>busy</html", std::nullopt, "GetPositionInfoSoapCall XML Decode error: "},
        {"empty", "", std::nullopt, "GetPositionInfoSoapCall XML Decode error: EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_position_answer(c.body);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
        }
    }
}

TEST(TransportActions, SeekIsOneOfTheListedActions) {
    struct Case {
        std::string actions;
        bool seek;
    };
    for (const Case& c :
         {Case{"Play,Stop,Pause,Seek,Next,Previous", true}, Case{"Seek", true},
          Case{"Play, Seek ", true}, Case{"play,seek", true}, Case{"Play,Stop,Pause", false},
          Case{"", false}, Case{"X_DLNA_SeekTime,X_DLNA_SeekByte", false}, Case{"Seeking", false},
          Case{",,,", false}}) {
        EXPECT_EQ(actions_allow_seek(c.actions), c.seek) << c.actions;
    }
    auto answer = soap_envelope(
        "<u:GetCurrentTransportActionsResponse xmlns:u=\"urn:schemas-upnp-org:service:"
        "AVTransport:1\"><Actions>Play,Stop,Seek</Actions></u:GetCurrentTransportActionsResponse>");
    EXPECT_EQ(parse_transport_actions_answer(answer), "Play,Stop,Seek");
    auto fault = parse_transport_actions_answer(Fault("602", "Optional Action Not Implemented"));
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().message(),
              "GetCurrentTransportActionsSoapCall fault: Optional Action Not Implemented");
}

TEST(SeekTarget, StaysInsideTheMedia) {
    struct Case {
        seconds now, delta;
        std::optional<seconds> duration;
        seconds want;
    };
    const Case cases[] = {
        {65s, 10s, 42min, 75s},
        {65s, -10s, 42min, 55s},
        {5s, -10s, 42min, 0s},
        {0s, -60s, std::nullopt, 0s},
        {41min + 30s, 60s, 42min, 42min},
        {42min, 10s, 42min, 42min},
        {3h, 60s, std::nullopt, 3h + 60s},  // no known end: forward only as asked
        {10s, 60s, 30s, 30s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seek_target(c.now, c.delta, c.duration), c.want)
            << c.now.count() << "+" << c.delta.count();
    }
}

TEST(PositionCalls, RequestsOnTheWire) {
    FakeRenderer renderer;
    renderer.on("GetPositionInfo", {Answer(200, position_answer("0:00:12", "0:01:00"))});
    renderer.on("GetCurrentTransportActions",
                {Answer(200, soap_envelope("<u:GetCurrentTransportActionsResponse xmlns:u=\"x\">"
                                           "<Actions>Play,Seek</Actions>"
                                           "</u:GetCurrentTransportActionsResponse>"))});
    auto record = cast_to(renderer, nullptr);
    auto pos = record->get_position_info();
    ASSERT_TRUE(pos) << pos.error().message();
    EXPECT_EQ(*pos, (PositionInfo{12s, 60s, ""}));
    ASSERT_TRUE(record->seek(3723s));
    EXPECT_EQ(record->get_current_transport_actions(), "Play,Seek");

    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const char* actions[] = {"GetPositionInfo", "Seek", "GetCurrentTransportActions"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(actions[i]);
        expect_request(reqs[i], "POST /AVTransport/control HTTP/1.1",
                       soap_lines("AVTransport", actions[i]));
    }
    EXPECT_EQ(reqs[0].body, *get_position_info_soap_build());
    EXPECT_EQ(reqs[1].body, *seek_soap_build("1:02:03"));
    EXPECT_EQ(reqs[2].body, *get_current_transport_actions_soap_build());
    EXPECT_EQ(
        reqs[1].body,
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Seek xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>1:02:03</Target></u:Seek></s:Body></s:Envelope>)");
    EXPECT_EQ(
        reqs[0].body,
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:GetPositionInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID></u:GetPositionInfo></s:Body></s:Envelope>)");
}

TEST(PositionCalls, ReplayHandsTheRendererTheStreamAtItsStart) {
    FakeRenderer renderer;
    auto record = cast_to(renderer, nullptr);
    record->transcode = true;
    record->seekable = false;
    ASSERT_TRUE(record->replay_from("http://127.0.0.1:3500/movie%20one.mp4?start=65"));
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(FakeRenderer::key_of(reqs[0]), "SetAVTransportURI");
    EXPECT_EQ(FakeRenderer::key_of(reqs[1]), "Play");
    EXPECT_EQ(reqs[0].body,
              *set_av_transport_soap_build("http://127.0.0.1:3500/movie%20one.mp4?start=65",
                                           "video/mp4", record->subtitles_url, true, false));

    FakeRenderer gone;
    auto silent = cast_to(gone, nullptr);
    silent->av_transport_control_url = "http://127.0.0.1:9/ctl";
    auto st = silent->replay_from("http://127.0.0.1:3500/x?start=1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(is_no_answer(st.error())) << st.error().message();
}

// rygel plays a URI set while it plays at once, and then refuses the Play with 701: the replay
// has done what it was for. Any other refusal of the Play is the replay's failure.
TEST(PositionCalls, APlayRefusedAsAlreadyPlayingEndsTheReplayWell) {
    struct Case {
        int code;
        std::string description;
        std::string error;  // empty: the replay succeeds
    };
    const Case cases[] = {
        {701, "Transition not available", ""},
        {718, "Invalid InstanceID",
         "transcoded seek Play error: AVTransportActionSoapCall Play refused: UPnP error 718: "
         "Invalid InstanceID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FakeRenderer renderer;
        renderer.on("Play", {FakeRenderer::upnp_fault(c.code, c.description)});
        auto record = cast_to(renderer, nullptr);
        auto st = record->replay_from("http://127.0.0.1:3500/movie%20one.mp4?start=5");
        EXPECT_EQ(st ? "" : st.error().message(), c.error);
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u);
        EXPECT_EQ(renderer.requests("Play").size(), 1u) << "a refusal is not asked again";
    }
}

// A renderer that refuses the new URI goes on with the old stream: the replay fails at once and
// asks for no Play.
TEST(PositionCalls, AReplayWhoseUriIsRefusedFails) {
    FakeRenderer renderer;
    renderer.on("SetAVTransportURI", {FakeRenderer::upnp_fault(714, "Illegal MIME-type")});
    auto record = cast_to(renderer, nullptr);
    auto st = record->replay_from("http://127.0.0.1:3500/movie%20one.mp4?start=5");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "transcoded seek error: setAVTransportSoapCall refused: UPnP error 714: Illegal "
              "MIME-type");
    EXPECT_TRUE(renderer.requests("Play").empty());
}

// Which failures mean that the renderer is not there at all: the poll's measure of contact.
TEST(PositionCalls, NoAnswerIsToldFromAnAnswerThatSaysNo) {
    FakeRenderer renderer;
    renderer.on("GetPositionInfo", {Answer(500, Fault("701", "Transition not available"))});
    renderer.on("GetMute", {Answer(200, "not xml")});
    auto record = cast_to(renderer, nullptr);
    auto pos = record->get_position_info();
    ASSERT_FALSE(pos);
    EXPECT_FALSE(is_no_answer(pos.error()));
    auto mute = soapcalls::get_mute(record->rendering_control_url);
    ASSERT_FALSE(mute);
    EXPECT_FALSE(is_no_answer(mute.error()));

    auto gone = cast_to(renderer, nullptr);
    gone->av_transport_control_url = "http://127.0.0.1:9/ctl";
    gone->rendering_control_url = "http://127.0.0.1:9/rc";
    for (const auto& err : {gone->get_position_info().error(), gone->seek(5s).error(),
                            gone->get_current_transport_actions().error(),
                            soapcalls::get_mute(gone->rendering_control_url).error(),
                            soapcalls::get_volume(gone->rendering_control_url).error()}) {
        EXPECT_TRUE(is_no_answer(err)) << err.message();
    }
}

TEST(PositionCalls, FaultsStatusesAndSilenceAreErrors) {
    struct Case {
        std::string name;
        FixtureReply reply;
        std::string seek_error;  // the start of SeekSoapCall's message
    };
    FixtureReply hang = Answer(200, "");
    hang.hang_up = true;
    const Case cases[] = {
        {"UPnP fault", Answer(500, Fault("710", "Seek mode not supported")),
         "SeekSoapCall fault: Seek mode not supported"},
        {"fault with a 200", Answer(200, Fault("711", "Illegal seek target")),
         "SeekSoapCall fault: Illegal seek target"},
        {"error status", Answer(404, "not here"), "SeekSoapCall answer status 404"},
        {"hang-up", hang, "SeekSoapCall Do POST error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("Seek", {c.reply});
        renderer.on("GetPositionInfo", {c.reply});
        auto record = cast_to(renderer, nullptr);
        auto seek = record->seek(10s);
        ASSERT_FALSE(seek);
        EXPECT_TRUE(seek.error().message().starts_with(c.seek_error)) << seek.error().message();
        EXPECT_FALSE(record->get_position_info());
    }
    // A renderer that takes the request and stays silent does not hold the poll for long.
    FixtureReply silent = Answer(200, position_answer("0:00:01", "0:00:02"));
    silent.delay = 20s;
    FakeRenderer renderer;
    renderer.on("GetPositionInfo", {silent});
    auto record = cast_to(renderer, nullptr);
    auto pos = record->get_position_info();
    ASSERT_FALSE(pos);
    EXPECT_TRUE(pos.error().message().starts_with("GetPositionInfoSoapCall Do POST error: "))
        << pos.error().message();
}

std::string scpd_xml(const std::string& volume_variable) {
    return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><serviceStateTable>"
           "<stateVariable sendEvents=\"no\"><name>Mute</name><dataType>boolean</dataType>"
           "</stateVariable>" +
           volume_variable + "</serviceStateTable></scpd>";
}

std::string volume_variable_xml(const std::string& range) {
    return "<stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2</dataType>" + range +
           "</stateVariable>";
}

std::string Range(const std::string& min, const std::string& max) {
    return "<allowedValueRange><minimum>" + min + "</minimum><maximum>" + max +
           "</maximum><step>1</step></allowedValueRange>";
}

TEST(VolumeRangeTest, ReadFromTheServiceDescription) {
    struct Case {
        std::string name;
        std::string body;
        VolumeRange want;
    };
    const Case cases[] = {
        {"stated", scpd_xml(volume_variable_xml(Range("0", "100"))), {0, 100}},
        {"narrow", scpd_xml(volume_variable_xml(Range("10", "60"))), {10, 60}},
        {"wide ui2", scpd_xml(volume_variable_xml(Range(" 0 ", "65535"))), {0, 65535}},
        {"prefixed",
         "<s:scpd xmlns:s=\"urn:schemas-upnp-org:service-1-0\"><s:serviceStateTable>"
         "<s:stateVariable><s:name>Volume</s:name><s:allowedValueRange><s:minimum>0"
         "</s:minimum><s:maximum>30</s:maximum></s:allowedValueRange></s:stateVariable>"
         "</s:serviceStateTable></s:scpd>",
         {0, 30}},
        // The default whenever the description states nothing usable.
        {"no range", scpd_xml(volume_variable_xml("")), {0, 100}},
        {"no Volume", scpd_xml(""), {0, 100}},
        {"reversed", scpd_xml(volume_variable_xml(Range("100", "0"))), {0, 100}},
        {"negative", scpd_xml(volume_variable_xml(Range("-10", "10"))), {0, 100}},
        {"past ui2", scpd_xml(volume_variable_xml(Range("0", "2147483648"))), {0, 100}},
        {"not numbers", scpd_xml(volume_variable_xml(Range("low", "high"))), {0, 100}},
        {"not XML", "<html>", {0, 100}},
        {"empty", "", {0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(volume_range_from_scpd(c.body), c.want);
    }
}

TEST(VolumeRangeTest, ClampKeepsEveryLevelInside) {
    VolumeRange r{0, 100};
    struct Case {
        long long v;
        int want;
    };
    for (const Case& c : {Case{101, 100}, Case{100, 100}, Case{-1, 0}, Case{42, 42},
                          Case{LLONG_MAX, 100}, Case{LLONG_MIN, 0}, Case{2147483647LL + 1, 100}}) {
        EXPECT_EQ(r.clamp(c.v), c.want) << c.v;
    }
    EXPECT_EQ((VolumeRange{10, 60}).clamp(5), 10);
}

TEST(VolumeRangeTest, FetchedFromTheRendererWithTheDescriptionBounds) {
    FakeRenderer renderer;
    renderer.on("GET", {Answer(200, scpd_xml(volume_variable_xml(Range("0", "40"))))});
    auto r = get_volume_range(renderer.base_url() + "/RenderingControl/scpd.xml");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (VolumeRange{0, 40}));
    ASSERT_EQ(renderer.requests().size(), 1u);
    EXPECT_TRUE(renderer.requests()[0].raw.starts_with("GET /RenderingControl/scpd.xml HTTP/1.1"));

    EXPECT_EQ(get_volume_range(""), VolumeRange{}) << "no description: the default, no request";
    EXPECT_EQ(renderer.requests().size(), 1u);

    auto refused = get_volume_range("http://127.0.0.1:9/scpd.xml");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("GetVolumeRange Do GET error: "));
}

TEST(VolumeRangeTest, DescriptionNamesTheServiceDescription) {
    const std::string base = "http://192.168.1.20:49494/description.xml";
    auto doc = [](const std::string& scpd) {
        return "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
               "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
               "<controlURL>/avt/control</controlURL><eventSubURL>/avt/event</eventSubURL>"
               "<SCPDURL>/avt/scpd.xml</SCPDURL></service>"
               "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1"
               "</serviceType><serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
               "<controlURL>/rc/control</controlURL><eventSubURL>/rc/event</eventSubURL>" +
               scpd + "</service></serviceList></device></root>";
    };
    struct Case {
        std::string scpd;
        std::string want;
    };
    for (const Case& c :
         {Case{"<SCPDURL>/rc/scpd.xml</SCPDURL>", "http://192.168.1.20:49494/rc/scpd.xml"},
          Case{"<SCPDURL>rc.xml</SCPDURL>", "http://192.168.1.20:49494/rc.xml"}, Case{"", ""},
          Case{"<SCPDURL>/bad&#x7f;path</SCPDURL>", ""}}) {
        auto ex = services_from_description(base, doc(c.scpd));
        ASSERT_TRUE(ex) << ex.error().message();
        EXPECT_EQ(ex->rendering_control_scpd_url, c.want) << c.scpd;
        EXPECT_EQ(ex->rendering_control_url, "http://192.168.1.20:49494/rc/control");
    }
}

}  // namespace
}  // namespace velza::soapcalls
