// What a renderer's profile makes of a cast's record: the lab's renderers keep exactly what every
// renderer was sent before profiles (their casts send the same bytes), and each family gets what
// its row asks for, the text/srt res "when the Sink list takes it" decided by the list.

#include "cast/profile_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "soapcalls/description.h"
#include "tests/support/renderer_documents.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;

// Matches a profile the way a description would, from the XML body to an identity to a profile.
// The check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value. A body that can't be read therefore fails the test, and the match goes on with an empty
// identity instead of dereferencing an empty result.
devices::RendererProfile profile_of_document(const std::string& body) {
    auto id = soapcalls::device_identity_from_description(body);
    EXPECT_TRUE(id);
    return devices::match_profile(id ? *id : soapcalls::DeviceIdentity{});
}

TEST(ProfileValues, TheLabsRenderersKeepWhatEveryRendererGot) {
    // A default-constructed record is the yardstick, so no expected value is written out here.
    const soapcalls::CastRecord before;
    for (const char* file : {"gmediarender.xml", "rygel-playbin.xml", "kodi.xml"}) {
        SCOPED_TRACE(file);
        soapcalls::CastRecord record;
        apply_profile(record, profile_of_document(velza::testing::lab_description(file)),
                      std::nullopt);
        // Compared field by field: another field set by apply_profile is not covered until it gets
        // its own line.
        EXPECT_EQ(record.didl_style, before.didl_style);
        EXPECT_EQ(record.caption_info_header, before.caption_info_header);
        EXPECT_EQ(record.play_701_while_playing_is_start, before.play_701_while_playing_is_start);
        EXPECT_EQ(record.seek_stream_tells, before.seek_stream_tells);
        EXPECT_EQ(record.event_hold, before.event_hold);
        EXPECT_EQ(record.chunked_streams, before.chunked_streams);
    }
}

TEST(ProfileValues, FamiliesGetWhatTheirRowsAskFor) {
    struct Case {
        std::string profile;
        soapcalls::DidlStyle want;
    };
    // Fields a row leaves out keep DidlStyle's defaults, and the whole struct is compared, so a
    // flag that strays from its default fails its row too. `{}` stands for the default style.
    const std::vector<Case> cases = {
        {"generic", {}},
        {"samsung-pre-tizen", {.srt_resource = false, .time_seek = true}},
        {"samsung-tizen", {.srt_resource = false, .time_seek = true}},
        {"lg-netcast", {.ascii_title = true, .dot_in_title = true, .time_seek = true}},
        {"lg-webos", {.dot_in_title = true, .time_seek = true}},
        {"sony-bravia", {}},
        {"panasonic-viera", {.panasonic_subtitles = true, .time_seek = true}},
        {"philips", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // ASSERT, since the pointer is dereferenced next. A name that is not found ends the test
        // there, and the later rows are not run.
        const auto* p = devices::find_profile(c.profile);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(didl_style_of(*p, std::nullopt), c.want);
    }
}

TEST(ProfileValues, SubtitlesResWhenTheSinkTakesIt) {
    devices::RendererProfile p = devices::generic_profile();
    // With this setting the Sink list decides, so the same profile yields both answers below.
    p.subtitles.srt_resource = devices::SrtResource::WhenSinkTakes;
    struct Case {
        const char* name;
        // nullopt means no list was given, which is not the same as a list without text/srt,
        // though both give false.
        std::optional<soapcalls::SinkProtocols> sink;
        bool srt;
    };
    // The last row never names text/srt: the `*` in its third field, the content type, covers it.
    const std::vector<Case> cases = {
        {"nothing told", std::nullopt, false},
        {"a list without it", soapcalls::parse_sink_protocols("http-get:*:video/mp4:*"), false},
        {"a list with it",
         soapcalls::parse_sink_protocols("http-get:*:video/mp4:*,http-get:*:text/srt:*"), true},
        {"a list that takes anything", soapcalls::parse_sink_protocols("http-get:*:*:*"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(didl_style_of(p, c.sink).srt_resource, c.srt);
    }
}

TEST(ProfileValues, HabitsReachTheRecord) {
    // Each value set here should differ from a fresh record's default, or its check would pass
    // even if apply_profile never copied it.
    devices::RendererProfile p = devices::generic_profile();
    p.subtitles.caption_info_header = false;
    p.play_701_while_playing_is_start = false;
    p.seek_stream_tells = 2;
    p.early_event_hold_ms = 300;
    p.live_length = devices::LiveLength::None;
    soapcalls::CastRecord record;
    apply_profile(record, p, std::nullopt);
    EXPECT_FALSE(record.caption_info_header);
    EXPECT_FALSE(record.play_701_while_playing_is_start);
    EXPECT_EQ(record.seek_stream_tells, 2);
    // The profile holds a plain count of milliseconds, the record a duration: 300 becomes 300ms.
    EXPECT_EQ(record.event_hold, 300ms);
    // Follows from LiveLength::None above; the profile has no flag of the same name set here.
    EXPECT_FALSE(record.chunked_streams);
}

}  // namespace
}  // namespace velza::cast
