// Mute and volume calls against a fake renderer: the exact requests, the answers read (SOAP
// faults, non-XML, missing or odd values) and the error of each step.

#include <gtest/gtest.h>

#include "soapcalls/soapbuilders.h"
#include "tests/soapcalls/cast_fixture.h"
#include "tests/soapcalls/wire.h"

namespace velza::soapcalls {
namespace {

using castfixture::CastTo;
using testing::FakeRenderer;
using testing::FixtureReply;
using wire::ExpectRequest;
using wire::SoapLines;

FixtureReply Answer(int status, std::string body) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::string Envelope(const std::string& inner) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

std::string Response(const std::string& action, const std::string& inner) {
    return Envelope("<u:" + action +
                    "Response xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">" +
                    inner + "</u:" + action + "Response>");
}

const std::string kFault = Envelope(
    "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
    "</UPnPError></detail></s:Fault>");

TEST(Volume, RequestsOnTheWire) {
    FakeRenderer renderer;
    auto tv = CastTo(renderer, nullptr);
    ASSERT_TRUE(tv->GetMuteSoapCall());
    ASSERT_TRUE(tv->SetMuteSoapCall("1"));
    ASSERT_TRUE(tv->GetVolumeSoapCall());
    ASSERT_TRUE(tv->SetVolumeSoapCall("35"));
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const char* actions[] = {"GetMute", "SetMute", "GetVolume", "SetVolume"};
    std::string bodies[] = {*getMuteSoapBuild(), *setMuteSoapBuild("1"), *getVolumeSoapBuild(),
                            *setVolumeSoapBuild("35")};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(actions[i]);
        ExpectRequest(reqs[i], "POST /RenderingControl/control HTTP/1.1",
                      SoapLines("RenderingControl", actions[i]));
        EXPECT_EQ(reqs[i].body, bodies[i]);
    }
}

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
        auto tv = CastTo(renderer, nullptr);
        auto got = tv->GetMuteSoapCall();
        if (c.mute) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.mute);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
        }
    }
}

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
        auto tv = CastTo(renderer, nullptr);
        auto got = tv->GetVolumeSoapCall();
        if (c.volume) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.volume);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
        }
    }
}

TEST(Volume, SetCallsIgnoreTheAnswer) {
    for (auto reply : {Answer(500, kFault), Answer(200, "not xml"), Answer(404, "")}) {
        SCOPED_TRACE(reply.status);
        FakeRenderer renderer;
        renderer.on("SetMute", {reply});
        renderer.on("SetVolume", {reply});
        auto tv = CastTo(renderer, nullptr);
        EXPECT_TRUE(tv->SetMuteSoapCall("0"));
        EXPECT_TRUE(tv->SetVolumeSoapCall("12"));
        EXPECT_EQ(renderer.requests().size(), 2u) << "one try each";
    }
}

TEST(Volume, FailuresNameTheirStep) {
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
        std::function<Status(TVPayload&)> call;
        std::string prefix;
    };
    auto getMute = [](TVPayload& t) -> Status {
        if (auto r = t.GetMuteSoapCall(); !r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    auto getVolume = [](TVPayload& t) -> Status {
        if (auto r = t.GetVolumeSoapCall(); !r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    auto setMute = [](TVPayload& t) { return t.SetMuteSoapCall("1"); };
    auto setVolume = [](TVPayload& t) { return t.SetVolumeSoapCall("20"); };
    std::vector<Case> cases = {
        {"get mute, no URL", "", getMute, "GetMuteSoapCall Do POST error: "},
        {"get volume, no URL", "", getVolume, "GetVolumeSoapCall Do POST error: "},
        {"set mute, no URL", "", setMute, "SetMuteSoapCall Do POST error: "},
        {"set volume, no URL", "", setVolume, "SetMuteSoapCall Do POST error: "},
        {"set volume, unreachable", unreachable, setVolume, "SetMuteSoapCall Do POST error: "},
        {"get mute, unreachable", unreachable, getMute, "GetMuteSoapCall Do POST error: "},
        {"get mute, bad URL", "http://h:x/", getMute, "GetMuteSoapCall parse error: parse "},
        {"get volume, bad URL", "http://h:x/", getVolume, "GetVolumeSoapCall parse error: parse "},
        {"set mute, bad URL", "http://h:x/", setMute, "SetMuteSoapCall parse error: parse "},
        {"set volume, bad URL", "http://h:x/", setVolume, "SetMuteSoapCall parse error: parse "},
        {"set mute, bad value", unreachable, [](TVPayload& t) { return t.SetMuteSoapCall("yes"); },
         "SetMuteSoapCall build error: setMuteSoapBuild input error. Was expecting 0 or 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TVPayload tv;  // the minimal record of the desktop controls: only the URL is set
        tv.RenderingControlURL = c.url;
        auto st = c.call(tv);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    }
}

}  // namespace
}  // namespace velza::soapcalls
