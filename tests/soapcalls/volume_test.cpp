// Mute and volume calls against a fake renderer: the exact requests, the answers read (SOAP
// faults, non-XML, missing or odd values) and the error of each step.

#include <gtest/gtest.h>

#include "soapcalls/soap_builders.h"
#include "tests/support/cast_fixture.h"
#include "tests/support/soap_wire.h"

namespace velza::soapcalls {
namespace {

using castfixture::cast_to;
using testing::FakeRenderer;
using testing::FixtureReply;
using wire::expect_request;
using wire::soap_lines;

FixtureReply Answer(int status, std::string body) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::string soap_envelope(const std::string& inner) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// An empty inner gives a well-formed response that holds no value, which is how the missing volume
// case is made.
std::string Response(const std::string& action, const std::string& inner) {
    return soap_envelope("<u:" + action +
                         "Response xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">" +
                         inner + "</u:" + action + "Response>");
}

// Well-formed XML with neither CurrentMute nor CurrentVolume in it, so it gets past decoding:
// get_mute is expected to return an empty string for it, and get_volume to fail when it reads the
// number.
const std::string kFault = soap_envelope(
    "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
    "</UPnPError></detail></s:Fault>");

// No answers are scripted here, so the renderer's own replies have to satisfy the get calls too.
// The order of the four calls matters, because requests, actions and bodies are matched by index.
TEST(Volume, RequestsOnTheWire) {
    FakeRenderer renderer;
    auto record = cast_to(renderer, nullptr);
    ASSERT_TRUE(soapcalls::get_mute(record->rendering_control_url));
    ASSERT_TRUE(soapcalls::set_mute(record->rendering_control_url, "1"));
    ASSERT_TRUE(soapcalls::get_volume(record->rendering_control_url));
    ASSERT_TRUE(soapcalls::set_volume(record->rendering_control_url, "35"));
    auto reqs = renderer.requests();
    // ASSERT, because the loop indexes reqs up to 3 and would read past the end of a shorter list.
    ASSERT_EQ(reqs.size(), 4u);
    const char* actions[] = {"GetMute", "SetMute", "GetVolume", "SetVolume"};
    // The expected bodies come from the builders, given the same arguments as the calls above.
    // What is held fixed is that a call sends its builder's text unaltered, not the text itself.
    std::string bodies[] = {*get_mute_soap_build(), *set_mute_soap_build("1"),
                            *get_volume_soap_build(), *set_volume_soap_build("35")};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(actions[i]);
        expect_request(reqs[i], "POST /RenderingControl/control HTTP/1.1",
                       soap_lines("RenderingControl", actions[i]));
        EXPECT_EQ(reqs[i].body, bodies[i]);
    }
}

// The HTTP status plays no part in the result: a 404 with a good body gives 1, and the 500 fault
// gives an empty string as a success. The value is passed on as text, so true is not turned into
// 1. A well-formed page with another root counts as a decode error, just like text that is not
// XML.
TEST(Volume, GetMuteAnswers) {
    struct Case {
        const char* name;
        FixtureReply reply;
        std::optional<std::string> mute;  // nullopt: an error with the prefix below
        std::string prefix;
    };
    std::vector<Case> cases = {
        {"muted", Answer(200, Response("GetMute", "<CurrentMute>1</CurrentMute>")), "1", ""},
        {"not muted", Answer(200, Response("GetMute", "<CurrentMute>0</CurrentMute>")), "0", ""},
        {"taken as given", Answer(200, Response("GetMute", "<CurrentMute>true</CurrentMute>")),
         "true", ""},
        {"no prefixes",
         Answer(200,
                "<Envelope><Body><GetMuteResponse><CurrentMute>1"
                "</CurrentMute></GetMuteResponse></Body></Envelope>"),
         "1", ""},
        {"SOAP fault", Answer(500, kFault), "", ""},
        {"status ignored", Answer(404, Response("GetMute", "<CurrentMute>1</CurrentMute>")), "1",
         ""},
        {"not XML", Answer(200, "<html><body>nope"), std::nullopt,
         "GetMuteSoapCall XML Decode error: "},
        {"plain text", Answer(200, "Mute is on"), std::nullopt,
         "GetMuteSoapCall XML Decode error: "},
        {"empty body", Answer(200, ""), std::nullopt, "GetMuteSoapCall XML Decode error: "},
        {"another root", Answer(200, "<html/>"), std::nullopt,
         "GetMuteSoapCall XML Decode error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("GetMute", {c.reply});
        auto record = cast_to(renderer, nullptr);
        auto got = soapcalls::get_mute(record->rendering_control_url);
        // Asks whether a value is expected, not whether it is non-empty: the fault case expects an
        // empty string and still takes this branch.
        if (c.mute) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.mute);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
        }
    }
}

// Whole numbers are moved into 0 to 100, text that is no whole number or exceeds int fails in the
// number step, and a body that is not XML fails earlier, in decoding. So 2147483647 reads 100, but
// 3000000000, too big for a 32-bit int, is an error.
TEST(Volume, GetVolumeAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<int> volume;
        std::string prefix;
    };
    auto vol = [](const std::string& v) {
        return Response("GetVolume", "<CurrentVolume>" + v + "</CurrentVolume>");
    };
    const std::string bad = "GetVolumeSoapCall failed to parse volume value: ";
    std::vector<Case> cases = {
        {"35", vol("35"), 35, ""},
        {"negative reads 0", vol("-3"), 0, ""},
        // Read into the renderer's range: a level past its top is its top.
        {"above the range reads 100", vol("150"), 100, ""},
        {"int's largest reads 100", vol("2147483647"), 100, ""},
        {"sign", vol("+7"), 7, ""},
        {"zero", vol("0"), 0, ""},
        {"two signs", vol("+-5"), std::nullopt, bad},
        {"sign alone", vol("-"), std::nullopt, bad},
        {"above int", vol("3000000000"), std::nullopt, bad},
        {"missing", Response("GetVolume", ""), std::nullopt, bad},
        {"empty", vol(""), std::nullopt, bad},
        {"word", vol("loud"), std::nullopt, bad},
        {"fraction", vol("3.5"), std::nullopt, bad},
        {"blank around", vol(" 35"), std::nullopt, bad},
        {"huge", vol("99999999999999999999"), std::nullopt, bad},
        {"SOAP fault", kFault, std::nullopt, bad},
        {"not XML", "{\"volume\": 3}", std::nullopt, "GetVolumeSoapCall XML Decode error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("GetVolume", {Answer(200, c.body)});
        auto record = cast_to(renderer, nullptr);
        auto got = soapcalls::get_volume(record->rendering_control_url);
        // An expected 0 is still a present value, so the negative and zero cases are checked as
        // successes.
        if (c.volume) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.volume);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
        }
    }
}

// A level is read into the renderer's own range, not into 0-100: a renderer that goes to 150 is
// read at 150, and one that reports past its range (or a huge number) at the nearest end.
TEST(Volume, GetVolumeReadsIntoTheRenderersRange) {
    struct Case {
        VolumeRange range;
        std::string value;
        std::optional<int> volume;  // nullopt: "failed to parse volume value"
    };
    // The first range keeps the defaults of VolumeRange, whose top the first case expects to be
    // 100. The last starts above zero, so 5 reading as 10 shows that the lower end is the range's
    // min and not a fixed 0. Numbers beyond int differ by sign: -9223372036854775808 reads as the
    // bottom, 10, while 3000000000 is an error.
    const VolumeRange usual, wide{0, 150}, narrow{10, 30};
    const Case cases[] = {
        {usual, "150", 100},
        {wide, "150", 150},
        {wide, "120", 120},
        {wide, "151", 150},
        {wide, "2147483647", 150},
        {wide, "-1", 0},
        {narrow, "5", 10},
        {narrow, "20", 20},
        {narrow, "90", 30},
        {narrow, "-9223372036854775808", 10},
        {wide, "3000000000", std::nullopt},
        {wide, "99999999999999999999", std::nullopt},
        {wide, "1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.min) + "-" + std::to_string(c.range.max) + " " +
                     c.value);
        auto got = parse_volume_answer(
            Response("GetVolume", "<CurrentVolume>" + c.value + "</CurrentVolume>"), c.range);
        if (c.volume) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.volume);
            // A level read this way must also be a valid start for stepping: from 150 in 0 to 150
            // a step of 1 may not pass 150, and from 10 in 10 to 30 a step of -1 may not go below
            // 10.
            for (int step : {-1, 1}) {
                const int next = stepped_volume(*got, step, c.range);
                EXPECT_GE(next, c.range.min);
                EXPECT_LE(next, c.range.max);
            }
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(
                "GetVolumeSoapCall failed to parse volume value: "))
                << got.error().message();
        }
    }
    // The call reads through the same rule.
    FakeRenderer renderer;
    renderer.on("GetVolume", {Answer(200, Response("GetVolume",
                                                   "<CurrentVolume>140"
                                                   "</CurrentVolume>"))});
    auto record = cast_to(renderer, nullptr);
    // The fallback -1 lies outside both ranges, so a failed call cannot pass for a level. 140 fits
    // 0 to 150 and is kept; with no range given, the usual top of 100 applies.
    EXPECT_EQ(soapcalls::get_volume(record->rendering_control_url, wide).value_or(-1), 140);
    EXPECT_EQ(soapcalls::get_volume(record->rendering_control_url).value_or(-1), 100);
}

// A set call counts as done once an answer has come, be it a 500 fault, text that is not XML or an
// empty 404. The count of two requests rules out a second try after an error status.
TEST(Volume, SetCallsIgnoreTheAnswer) {
    for (auto reply : {Answer(500, kFault), Answer(200, "not xml"), Answer(404, "")}) {
        SCOPED_TRACE(reply.status);
        FakeRenderer renderer;
        renderer.on("SetMute", {reply});
        renderer.on("SetVolume", {reply});
        auto record = cast_to(renderer, nullptr);
        EXPECT_TRUE(soapcalls::set_mute(record->rendering_control_url, "0"));
        EXPECT_TRUE(soapcalls::set_volume(record->rendering_control_url, "12"));
        EXPECT_EQ(renderer.requests().size(), 2u) << "one try each";
    }
}

// A call can fail while building the body, parsing the URL or sending, and the prefix names which.
// The inputs pick the step: an empty URL gets as far as the POST, a port that is the letter x
// fails in parsing, and the value yes fails in building.
TEST(Volume, FailuresNameTheirStep) {
    // Declared outside the block so that the number outlives the renderer, which is destroyed at
    // the closing brace; the URL below then names a port it has left.
    int port;
    {
        FakeRenderer gone;
        port = gone.port();
    }
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(port) + "/RenderingControl/control";
    struct Case {
        const char* name;
        std::string url;
        std::function<Status(CastRecord&)> call;
        std::string prefix;
    };
    // Status has no place for the value of a get call, so the wrapper drops it and hands on the
    // error alone. The lambda's name hides the function's, hence the qualified call inside.
    auto get_mute = [](CastRecord& t) -> Status {
        if (auto r = soapcalls::get_mute(t.rendering_control_url); !r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    auto get_volume = [](CastRecord& t) -> Status {
        if (auto r = soapcalls::get_volume(t.rendering_control_url); !r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    auto set_mute = [](CastRecord& t) { return soapcalls::set_mute(t.rendering_control_url, "1"); };
    auto set_volume = [](CastRecord& t) {
        return soapcalls::set_volume(t.rendering_control_url, "20");
    };
    // The bad value case has an unreachable URL yet expects the build error, so the value has to
    // be refused before sending is tried.
    std::vector<Case> cases = {
        {"get mute, no URL", "", get_mute, "GetMuteSoapCall Do POST error: "},
        {"get volume, no URL", "", get_volume, "GetVolumeSoapCall Do POST error: "},
        {"set mute, no URL", "", set_mute, "SetMuteSoapCall Do POST error: "},
        {"set volume, no URL", "", set_volume, "SetMuteSoapCall Do POST error: "},
        {"set volume, unreachable", unreachable, set_volume, "SetMuteSoapCall Do POST error: "},
        {"get mute, unreachable", unreachable, get_mute, "GetMuteSoapCall Do POST error: "},
        {"get mute, bad URL", "http://h:x/", get_mute, "GetMuteSoapCall parse error: parse "},
        {"get volume, bad URL", "http://h:x/", get_volume, "GetVolumeSoapCall parse error: parse "},
        {"set mute, bad URL", "http://h:x/", set_mute, "SetMuteSoapCall parse error: parse "},
        {"set volume, bad URL", "http://h:x/", set_volume, "SetMuteSoapCall parse error: parse "},
        {"set mute, bad value", unreachable,
         [](CastRecord& t) { return soapcalls::set_mute(t.rendering_control_url, "yes"); },
         "SetMuteSoapCall build error: setMuteSoapBuild input error. Was expecting 0 or 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CastRecord record;  // the minimal record of the desktop controls: only the URL is set
        record.rendering_control_url = c.url;
        auto st = c.call(record);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    }
}

// The answer halves of the volume calls give what the calls give.
TEST(Volume, AnswerHalvesGiveWhatTheCallsGive) {
    // The namespace URIs are just x and y, so reading the volume must not depend on the real ones.
    // No range is passed, and -3 is moved up to the usual bottom, 0.
    auto vol = parse_volume_answer(
        "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetVolumeResponse xmlns:u=\"y\"><CurrentVolume>-3"
        "</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>");
    EXPECT_EQ(vol.value_or(-1), 0);
    auto mute = parse_mute_answer("not xml");
    ASSERT_FALSE(mute);
    // With position 0, rfind can match only at the very start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(mute.error().message().rfind("GetMuteSoapCall XML Decode error: ", 0), 0u);
}

}  // namespace
}  // namespace velza::soapcalls
