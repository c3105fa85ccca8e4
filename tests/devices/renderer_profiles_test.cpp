// The catalogue of renderer profiles: which profile a description (and the renderer's request
// headers) gets, the patterns rules are written in, the behaviours by name, and the user's
// override in profile_for.

#include "devices/renderer_profiles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "soapcalls/description.h"
#include "tests/support/renderer_documents.h"

namespace velza::devices {
namespace {

using velza::testing::family_description;
using velza::testing::FamilyDevice;
using velza::testing::lab_description;

// Turns device descriptions into identities and matches them, with or without request headers, to
// rows of the profile catalogue. The tests then go below that path, to the wildcard patterns, the
// catalogue's own consistency and the behaviours set by name, and last above it, to profile_for,
// which adds noted headers and the user's override. Catalogue rows are shared by the whole
// process, so tests that change a profile work on a copy. The override hook and the noted headers
// are process-wide too: the hook is taken out again, and the notes are kept apart by UDNs of their
// own.
soapcalls::DeviceIdentity identity_of(const std::string& body) {
    auto id = soapcalls::device_identity_from_description(body);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    // After a failure, already recorded above, an empty identity lets the caller's table go on to
    // its next row. A fatal assertion is not possible here, since those need a function that
    // returns void.
    return id ? *id : soapcalls::DeviceIdentity{};
}

// Compares field by field, so a failure names the one field that was read wrongly.
TEST(DeviceIdentity, ReadsTheFieldsAProfileIsMatchedOn) {
    struct Case {
        std::string file;
        soapcalls::DeviceIdentity want;
    };
    // The values stand in the order of the struct's fields: name, UDN, manufacturer, model name,
    // model number, device type. Reordering DeviceIdentity would silently shift them.
    const std::vector<Case> cases = {
        {"gmediarender.xml",
         {"Lab TV", "uuid:GMediaRender-1_0-000-000-002", "Ivo Clarysse, Henner Zeller",
          "gmediarender", "0.1", "urn:schemas-upnp-org:device:MediaRenderer:1"}},
        {"rygel-playbin.xml",
         {"Lab TV", "uuid:746e322a-aad6-458f-a120-93697daf0e0b", "Rygel Developers", "Rygel",
          "0.42.1", "urn:schemas-upnp-org:device:MediaRenderer:2"}},
        // Pretty-printed: the blanks around each value are no part of it.
        {"kodi.xml",
         {"Kodi (livingroom)", "uuid:2a7f5a8e-0b36-4fbd-b8bd-37a8d1c1c2e1", "XBMC Foundation",
          "Kodi", "20.2 (20.2.0) Git:20230629-5f418d0b13",
          "urn:schemas-upnp-org:device:MediaRenderer:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto got = identity_of(lab_description(c.file));
        EXPECT_EQ(got.friendly_name, c.want.friendly_name);
        EXPECT_EQ(got.udn, c.want.udn);
        EXPECT_EQ(got.manufacturer, c.want.manufacturer);
        EXPECT_EQ(got.model_name, c.want.model_name);
        EXPECT_EQ(got.model_number, c.want.model_number);
        EXPECT_EQ(got.device_type, c.want.device_type);
    }
}

// The services reader parses the same document by its own entry point. Its identity must hold the
// same UDN as its separate udn field, or lookups by one and by the other would part.
TEST(DeviceIdentity, ServicesReaderCarriesIt) {
    auto services = soapcalls::services_from_description("http://10.77.0.1:49494/description.xml",
                                                         lab_description("gmediarender.xml"));
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(services->identity.model_name, "gmediarender");
    EXPECT_EQ(services->identity.udn, services->udn);
}

TEST(ProfileMatching, RealRenderersGetTheirOwnProfile) {
    struct Case {
        std::string file;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"gmediarender.xml", "gmediarender"},
        {"rygel-playbin.xml", "rygel"},
        {"kodi.xml", "kodi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // No headers are given, so the description alone has to be enough for these three.
        EXPECT_EQ(match_profile(identity_of(lab_description(c.file))).name, c.want);
    }
}

// Each row is written out as a description and parsed again, so the matching sees what a real
// document would give it, not a hand-built identity.
TEST(ProfileMatching, FamiliesByTheirDescriptionsAndRequests) {
    struct Case {
        std::string what;
        FamilyDevice device;
        RequestHeaders headers;
        std::string want;
    };
    const std::string samsung = "Samsung Electronics";
    const std::string sec_cap =
        "<sec:ProductCap>smi,DCM10,getMediaInfo.sec,getCaptionInfo.sec</sec:ProductCap>";
    // The close pairs matter most. UE40C6000 is pre-Tizen but UE55CU7100 is Tizen, although both
    // have a C after the size; the two LG rows differ in the SDK version, 1.6.0 against 1.5.0; and
    // the last row has a Samsung model number with another manufacturer and must stay generic.
    const std::vector<Case> cases = {
        {"nothing known", {"Some Renderer", "", "", ""}, {}, "generic"},
        {"an unknown maker", {"Box", "Acme Audio", "Streamer 2", "2.1"}, {}, "generic"},
        {"Samsung 2010 (C series)",
         {"[TV]Samsung LED40", samsung, "UE40C6000", ""},
         {},
         "samsung-pre-tizen"},
        {"Samsung 2011 plasma (D series)",
         {"[TV]Samsung", samsung, "PS51D8000", "1.0"},
         {},
         "samsung-pre-tizen"},
        {"Samsung 2012 (ES series)",
         {"[TV]Samsung", samsung, "UE46ES7000", "AllShare1.0"},
         {},
         "samsung-pre-tizen"},
        {"Samsung 2013 (F series) with DCM10",
         {"[TV]Samsung LED40", samsung, "UE40F6400", "AllShare1.0", {}, {}, sec_cap},
         {},
         "samsung-pre-tizen"},
        {"Samsung 2014 UHD (HU series)",
         {"[TV]Samsung", samsung, "UE55HU8500", "AllShare1.0"},
         {},
         "samsung-pre-tizen"},
        {"Samsung 2016 (KS series)",
         {"[TV] Samsung 7 Series (55)", samsung, "UE55KS7000", "AllShare1.0"},
         {},
         "samsung-tizen"},
        {"Samsung 2023 (CU series), not the C of 2010",
         {"[TV] Samsung CU7100 55 TV", samsung, "UE55CU7100", "AllShare1.0"},
         {},
         "samsung-tizen"},
        {"Samsung QLED",
         {"[TV] Samsung Q80C", samsung, "QE55Q80CAT", "AllShare1.0"},
         {},
         "samsung-tizen"},
        {"Samsung known by its requests only",
         {"Living room", "", "", ""},
         {"SEC_HHP_[TV] Samsung Q60 Series (55)/1.0 UPnP/1.0", ""},
         "samsung-tizen"},
        {"LG webOS", {"[LG] webOS TV UJ6300", "LG Electronics", "LG TV", "1.0"}, {}, "lg-webos"},
        {"LG webOS by its requests",
         {"", "", "", ""},
         {"Linux/3.10.19-32.afro.4 UPnP/1.0 LGE_DLNA_SDK/1.6.0 DLNADOC/1.50", ""},
         "lg-webos"},
        {"LG NetCast by its requests",
         {"42LM620S-ZE", "LG Electronics", "LG TV", ""},
         {"Linux/2.6.35 UPnP/1.0 DLNADOC/1.50 INTEL_NMPR/2.0 LGE_DLNA_SDK/1.5.0", ""},
         "lg-netcast"},
        {"Sony Bravia", {"KDL-42W805B", "Sony Corporation", "KDL-42W805B", ""}, {}, "sony-bravia"},
        {"Sony known by X-AV-Client-Info only",
         {"Living room", "", "", ""},
         {"", R"(av=5.0; cn="Sony Corporation"; mn="BRAVIA KDL-50W800B"; mv="1.7";)"},
         "sony-bravia"},
        {"Panasonic Viera",
         {"VIERA ET5", "Panasonic", "Panasonic VIErA", "TX-L47ET5B"},
         {},
         "panasonic-viera"},
        {"Philips", {"Philips TV", "Philips", "Philips TV DMR", "1.0"}, {}, "philips"},
        {"Philips by TP Vision",
         {"55OLED806", "TP Vision Belgium NV", "55OLED806/12", ""},
         {},
         "philips"},
        {"a Samsung name from another maker is not Samsung",
         {"UE40F6400", "Acme", "UE40F6400", ""},
         {},
         "generic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = identity_of(family_description(c.device));
        // Headers are passed along even when empty, and empty headers must not disturb a match
        // made by the description.
        EXPECT_EQ(match_profile(id, c.headers).name, c.want);
    }
}

// In these patterns * stands for any run of characters, an empty one included, ? for exactly one
// character and # for one digit. The whole text has to be used up, which is why Samsung alone does
// not fit Samsung Electronics.
TEST(ProfileMatching, PatternsFitTheWholeFieldWithoutCase) {
    struct Case {
        std::string pattern;
        std::string text;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"Samsung*", "Samsung Electronics", true},
        {"samsung*", "SAMSUNG ELECTRONICS", true},
        {"Samsung", "Samsung Electronics", false},
        {"*BRAVIA*", "mn=\"BRAVIA KDL\"", true},
        {"??##C#*", "UE40C6000", true},
        {"??##C#*", "UE55CU7100", false},
        {"??##C#*", "UE4XC6000", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*", "", true},
        {"?", "", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text);
        EXPECT_EQ(pattern_fits(c.pattern, c.text), c.fits);
    }
}

// Guards the links between the tables: a rule names its profile by text, so a renamed or missing
// row would otherwise show only when that rule matched.
TEST(ProfileCatalogue, GenericComesFirstNamesAreUniqueAndRulesNameProfiles) {
    ASSERT_FALSE(renderer_profiles().empty());
    EXPECT_EQ(renderer_profiles().front().name, "generic");
    // Compares addresses, not values: generic_profile must be the first row itself and not a copy
    // of it.
    EXPECT_EQ(&generic_profile(), &renderer_profiles().front());
    std::set<std::string> names;
    for (const auto& p : renderer_profiles()) {
        // insert gives false in second when the name is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
        EXPECT_FALSE(p.label.empty()) << p.name;
        // With two rows of one name a lookup could give only one of them, so the address must be
        // that of the row being visited.
        EXPECT_EQ(find_profile(p.name), &p);
    }
    // Spelled out because these names can stand in users' override files; dropping one would turn
    // such a line into an unknown profile error.
    for (const char* family :
         {"generic", "samsung-pre-tizen", "samsung-tizen", "lg-netcast", "lg-webos", "sony-bravia",
          "panasonic-viera", "philips", "kodi", "gmediarender", "rygel"}) {
        EXPECT_NE(find_profile(family), nullptr) << family;
    }
    EXPECT_EQ(find_profile("nokia"), nullptr);
    for (const auto& rule : match_rules()) {
        EXPECT_NE(find_profile(rule.profile), nullptr) << rule.profile;
        // An empty pattern fits nothing but an empty field, so such a rule would match renderers
        // that leave the field out.
        EXPECT_FALSE(rule.test.pattern.empty()) << rule.profile;
    }
}

// What every renderer was sent before families were told apart: the lab's renderers, whose rows
// change none of it except what is known of them, keep exactly that.
TEST(ProfileCatalogue, GenericIsWhatEveryRendererGotBefore) {
    // Each default is pinned by its own line, so a changed default names itself. Other rows are
    // compared with this one below, so a change here reaches them as well.
    const auto& g = generic_profile();
    EXPECT_TRUE(g.subtitles.caption_info_didl);
    EXPECT_TRUE(g.subtitles.caption_info_header);
    EXPECT_EQ(g.subtitles.srt_resource, SrtResource::Always);
    EXPECT_FALSE(g.subtitles.panasonic_attributes);
    EXPECT_EQ(g.metadata, MetadataMode::Full);
    EXPECT_TRUE(g.mime_spellings.empty());
    EXPECT_TRUE(g.dlna_profile_name);
    EXPECT_TRUE(g.dlna_flags);
    EXPECT_EQ(g.transcode_target, TranscodeTarget::MpegTsH264Aac);
    EXPECT_EQ(g.live_length, LiveLength::Chunked);
    EXPECT_TRUE(g.seek_by_bytes);
    EXPECT_FALSE(g.seek_by_time);
    EXPECT_FALSE(g.set_next_safe);
    EXPECT_EQ(g.title, TitleRule{});
    EXPECT_TRUE(g.play_701_while_playing_is_start);
    // Both numbers lie inside what set_behaviour accepts, 1 to 20 for this one and 0 to 10000 for
    // the next, so they can be written back by name.
    EXPECT_EQ(g.seek_stream_tells, 5);
    EXPECT_EQ(g.early_event_hold_ms, 2000);

    for (const char* lab : {"gmediarender", "kodi", "rygel"}) {
        SCOPED_TRACE(lab);
        // A copy, since the edits below must not reach the shared row.
        RendererProfile row = *find_profile(lab);
        // The one thing told apart among them: rygel and Kodi take SetNextAVTransportURI.
        row.set_next_safe = false;
        // Name and label differ by design. Once they are made equal, the whole-struct comparison
        // covers the remaining fields, including any that are added to it later.
        row.name = g.name;
        row.label = g.label;
        EXPECT_EQ(row, g);
    }
}

// A round trip: behaviours_of writes a profile as name and value pairs, and set_behaviour must
// build the same profile from them.
TEST(ProfileBehaviours, EveryProfileReadsBackFromItsBehaviours) {
    for (const auto& p : renderer_profiles()) {
        SCOPED_TRACE(p.name);
        // Starting from generic means that a field behaviours_of leaves out keeps the generic
        // value, and the comparison fails for a profile that differs there.
        RendererProfile copy = generic_profile();
        for (const auto& [name, value] : behaviours_of(p)) {
            ASSERT_TRUE(set_behaviour(copy, name, value)) << name << "=" << value;
        }
        // Copied by hand so that the comparison judges the behaviours and nothing else.
        copy.name = p.name;
        copy.label = p.label;
        EXPECT_EQ(copy, p);
    }
}

// Refusals name the behaviour and what it would have taken. The overrides parser puts file and
// line before the same text, so the wording reaches the user.
TEST(ProfileBehaviours, BadNamesAndValuesAreRefusedByName) {
    struct Case {
        std::string name;
        std::string value;
        std::string message;
    };
    // The two mime rows fail differently under one message: the first has no equals sign, the
    // second has one but its left side, mkv, is no type with a slash. The number rows sit one step
    // outside their ranges, 0 where 1 is the least and -1 where 0 is.
    const std::vector<Case> cases = {
        {"colour", "red", "unknown behaviour \"colour\""},
        {"metadata", "most", "metadata: \"most\" is not one of full, minimal, none"},
        {"dlna-flags", "yes", "dlna-flags: \"yes\" is not one of on, off"},
        {"srt-res", "", "srt-res: \"\" is not one of always, sink, never"},
        {"mime", "video/x-matroska", "mime: \"video/x-matroska\" is not TYPE=SPELLING"},
        {"mime", "mkv=video/x-mkv", "mime: \"mkv=video/x-mkv\" is not TYPE=SPELLING"},
        {"seek-stream-tells", "0", "seek-stream-tells: \"0\" is not a number from 1 to 20"},
        {"early-event-hold-ms", "-1",
         "early-event-hold-ms: \"-1\" is not a number from 0 to 10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // A fresh profile for each case, so that a value wrongly taken by one cannot hide or cause
        // a failure in the next.
        RendererProfile p = generic_profile();
        auto st = set_behaviour(p, c.name, c.value);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(p, generic_profile());  // nothing of a refused value is taken
    }
}

// The lookup ignores case on the type asked for, and a type without a spelling comes back as it
// was given.
TEST(ProfileBehaviours, MimeSpellings) {
    const auto& samsung = *find_profile("samsung-tizen");
    EXPECT_EQ(spelled_mime_type(samsung, "video/x-matroska"), "video/x-mkv");
    EXPECT_EQ(spelled_mime_type(samsung, "Video/X-Matroska"), "video/x-mkv");
    EXPECT_EQ(spelled_mime_type(samsung, "video/mp4"), "video/mp4");
    EXPECT_EQ(spelled_mime_type(generic_profile(), "video/x-matroska"), "video/x-matroska");

    RendererProfile p = generic_profile();
    // Pairs are split at commas and blanks around each part are dropped. The second pair is the
    // one looked up, which shows that reading does not stop after the first.
    ASSERT_TRUE(
        set_behaviour(p, "mime", " video/x-matroska = video/x-mkv ,audio/x-flac=audio/flac"));
    EXPECT_EQ(spelled_mime_type(p, "audio/x-flac"), "audio/flac");
    // An empty value is good here and clears the list, unlike srt-res, where the empty value is
    // refused.
    ASSERT_TRUE(set_behaviour(p, "mime", ""));
    EXPECT_TRUE(p.mime_spellings.empty());
}

// The order is match, then override: the hook is handed the row already found and whatever it
// returns is the answer.
TEST(ProfileFor, AppliesTheUsersOverrideToTheMatchedRow) {
    const auto kodi = identity_of(lab_description("kodi.xml"));
    // Checked before a hook is set, so the change seen later can come only from the hook.
    EXPECT_EQ(profile_for(kodi), *find_profile("kodi"));

    std::vector<std::string> seen;
    // The profile arrives by value, so editing it leaves the catalogue row alone. The hook holds
    // seen by reference and must be taken out before seen goes out of scope.
    set_profile_override([&seen](RendererProfile matched, const soapcalls::DeviceIdentity& d) {
        seen.push_back(matched.name + " " + d.udn);
        if (d.friendly_name == "Kodi (livingroom)") {
            (void)set_behaviour(matched, "metadata", "minimal");
        }
        return matched;
    });
    const auto got = profile_for(kodi);
    EXPECT_EQ(got.name, "kodi");
    EXPECT_EQ(got.metadata, MetadataMode::Minimal);
    // One entry proves that one profile_for call runs the hook once, and its text that the matched
    // name and the UDN were passed in.
    EXPECT_EQ(seen, std::vector<std::string>{"kodi uuid:2a7f5a8e-0b36-4fbd-b8bd-37a8d1c1c2e1"});
    // The catalogue itself is untouched.
    EXPECT_EQ(find_profile("kodi")->metadata, MetadataMode::Full);

    // An empty function removes the hook. Left in place, it would write to a destroyed vector on
    // the next profile_for call.
    set_profile_override({});
    EXPECT_EQ(profile_for(kodi), *find_profile("kodi"));
}

// A family known only by its requests is recognised from the renderer's next cast on: the
// headers its requests showed are kept by UDN, and headers given outright come first.
TEST(ProfileFor, UsesTheHeadersTheRenderersRequestsShowed) {
    const soapcalls::DeviceIdentity quiet{"Living room", "uuid:noted-1"};
    // Shows that the description alone says nothing, so the change after the note is owed to the
    // headers.
    EXPECT_EQ(profile_for(quiet).name, "generic");
    // Notes are filed under the UDN, which is why this test uses UDNs that appear in no other one.
    note_request_headers("uuid:noted-1", {"SEC_HHP_[TV] Samsung Q60 Series (55)/1.0", ""});
    EXPECT_EQ(profile_for(quiet).name, "samsung-tizen");
    // A later request without the header keeps what was noted; one with the other header adds it.
    note_request_headers("uuid:noted-1", {"", R"(av=5.0; mn="BRAVIA KDL-50W800B";)"});
    // The second note had an empty user agent; overwriting with it would lose the Samsung header
    // and with it the profile.
    EXPECT_EQ(noted_request_headers("uuid:noted-1").user_agent,
              "SEC_HHP_[TV] Samsung Q60 Series (55)/1.0");
    // The noted user agent still says Samsung, yet the header given with the call decides, and the
    // answer is Sony.
    EXPECT_EQ(profile_for(quiet, {"", R"(mn="BRAVIA KDL-50W800B")"}).name, "sony-bravia");
    // Another renderer, or none, is not told by them.
    EXPECT_EQ(profile_for({"Living room", "uuid:noted-2"}).name, "generic");
    // An empty UDN would be shared by all renderers that tell none, so a note under it must have
    // no effect.
    note_request_headers("", {"SEC_HHP_[TV]", ""});
    EXPECT_EQ(profile_for({"Living room", ""}).name, "generic");

    // A bounded memory: the oldest renderer makes room for a new one.
    for (std::size_t i = 0; i < kNotedRenderers; ++i) {
        // Noting kNotedRenderers new UDNs after uuid:noted-1 makes one more than fits, so exactly
        // that oldest one has to go.
        note_request_headers("uuid:crowd-" + std::to_string(i), {"LGE_DLNA_SDK/1.6.0", ""});
    }
    EXPECT_TRUE(noted_request_headers("uuid:noted-1").user_agent.empty());
    // The first of the crowd is still known, so no more was dropped than was needed.
    EXPECT_EQ(noted_request_headers("uuid:crowd-0").user_agent, "LGE_DLNA_SDK/1.6.0");
}

}  // namespace
}  // namespace velza::devices
