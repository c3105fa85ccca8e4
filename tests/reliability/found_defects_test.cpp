// Inputs that the fuzz targets found to break a parser, each kept here as a case, so that the
// ordinary build (without sanitizers or libFuzzer) would have caught the fault too.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/url.h"
#include "httphandlers/serve_content.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"

namespace velza {
namespace {

// The canonical text of a parsed URL is what every request goes to, so it must parse again, to
// the same text.
TEST(FoundDefects, CanonicalUrlTextReadsBack) {
    const std::string cases[] = {
        // Raw non-ASCII bytes in the zone of an IPv6 literal come out escaped, and an escaped
        // non-ASCII byte in a zone was refused when read back.
        "http://[fe80::1%25et\xff\xffh0]:8080/d.xml?x=1#frag",
        "http://[fe80::1%25%C3%A9th0]/",
        // A path that begins with "//" once decoded, without a host: written plainly it read
        // back as a host ("p://host%60:2/i").
        "p:/%2fhost`:2/i",
        "/%2fx`/y",
        "http:/%2fevil.example/x`",
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw);
        auto u = parse_url(raw);
        ASSERT_TRUE(u) << u.error().message();
        auto again = parse_url(u->str());
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->str(), u->str());
        EXPECT_EQ(again->host, u->host);
        EXPECT_EQ(again->path, u->path);
    }
}

// A date far outside the clock's span (about 1678 to 2262) overflowed the conversion to a time
// point: undefined behaviour, and in practice a wrong date that could answer 412 or 304.
TEST(FoundDefects, HttpDatesOutsideTheClockAreNoDates) {
    for (const char* date : {"Sat, 18 Jun 1011 10:00:00 GMT", "Sun, 19 Jun 9999 10:00:00 GMT",
                             "Sun Jun 19 10:00:00 1011"}) {
        EXPECT_FALSE(httphandlers::parse_http_date(date).has_value()) << date;
    }
    EXPECT_TRUE(httphandlers::parse_http_date("Sun, 19 Jun 2022 10:00:00 GMT").has_value());

    const std::string content(1000, 'x');
    httphandlers::Request req;
    req.method = "GET";
    req.path = "/clip.bin";
    req.headers = {{"If-Unmodified-Since", "Sat, 18 Jun 1011 10:00:00 GMT"},
                   {"Range", "bytes=0-0"}};
    httphandlers::Response w;
    const auto mod = std::chrono::system_clock::time_point(std::chrono::seconds(1655632800));
    httphandlers::serve_content_memory(req, w, "clip.bin", mod, nullptr, content.data(),
                                       content.size());
    // An unreadable condition is no condition: the range is served.
    EXPECT_EQ(w.status, 206);
    EXPECT_EQ(w.get("Content-Range").value_or(""), "bytes 0-0/1000");
}

// The parse halves that the fuzz targets drive give what the network readers give.
TEST(FoundDefects, ParseHalvesOfTheReaders) {
    const std::string desc =
        "<root><device><friendlyName>TV</friendlyName><serviceList><service>"
        "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
        "<controlURL>ctl</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList>"
        "</device></root>";
    auto ex = soapcalls::services_from_description("http://10.0.0.5:49152/d/desc.xml", desc);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(ex->av_transport_control_url, "http://10.0.0.5:49152/ctl");
    EXPECT_EQ(ex->av_transport_event_url, "http://10.0.0.5:49152/evt");
    EXPECT_EQ(soapcalls::friendly_name_from_description(desc).value_or("?"), "TV");

    auto bad = soapcalls::services_from_description("http://10.0.0.5/", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("DMRextractor unmarshal error: ", 0), 0u);

    auto vol = soapcalls::parse_volume_answer(
        "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetVolumeResponse xmlns:u=\"y\"><CurrentVolume>-3"
        "</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>");
    EXPECT_EQ(vol.value_or(-1), 0);
    auto mute = soapcalls::parse_mute_answer("not xml");
    ASSERT_FALSE(mute);
    EXPECT_EQ(mute.error().message().rfind("GetMuteSoapCall XML Decode error: ", 0), 0u);
}

}  // namespace
}  // namespace velza
