#pragma once
// The catalogue of renderer profiles: what each family of renderers needs to play what it is sent,
// as named behaviours, and which renderer belongs to which family. A renderer is matched from its
// device description (manufacturer, modelName, modelNumber, friendlyName, the device type's
// version) and, for a family that is known only by them, from the User-Agent or X-AV-Client-Info
// headers of its own HTTP requests. A renderer that matches no row gets the generic profile, whose
// behaviours are what every renderer was sent before families were told apart; a row changes only
// what its family is known to need.
//
// The catalogue itself (renderer_profiles.cpp) is two tables meant to be read: the profiles, each
// with a comment on what is known of the family and for which model years, and the match rules in
// the order they are tried.
//
// Every call site asks profile_for for "the profile of this renderer": it is the one place where a
// user's overrides (set_profile_override) are applied to the matched row.
//
// Threads: the tables are built once and never change; any thread may read them. The override is
// guarded by a lock of its own; profile_for may be called from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "soapcalls/description.h"

namespace velza::devices {

// Whether a text/srt <res> beside the media goes into the DIDL.
enum class SrtResource {
    Always,         // whenever the cast has subtitles
    WhenSinkTakes,  // only when the renderer's Sink list names text/srt
    Never,          // the renderer would take the subtitles for the media
};

// How subtitles reach the renderer; several ways may be on at once.
struct SubtitleDelivery {
    bool caption_info_didl = true;    // sec:CaptionInfo and sec:CaptionInfoEx in the DIDL
    bool caption_info_header = true;  // "CaptionInfo.sec" in the answer to "getCaptionInfo.sec: 1"
    SrtResource srt_resource = SrtResource::Always;
    bool panasonic_attributes = false;  // pv:subtitleFileUri and pv:subtitleFileType on the media
    friend bool operator==(const SubtitleDelivery&, const SubtitleDelivery&) = default;
};

// What the CurrentURIMetaData of SetAVTransportURI holds.
enum class MetadataMode {
    Full,     // the whole DIDL-Lite item
    Minimal,  // title, class and one res
    None,     // empty
};

// The container and codecs a transcode makes where the renderer's Sink list says nothing that
// decides it (a list that names FLV, or only an audio type, still decides).
enum class TranscodeTarget {
    MpegTsH264Aac,
    MpegTsH264Ac3,
};

// How a stream of unknown length (a live transcode, a source that said no length) is framed.
enum class LiveLength {
    Chunked,  // chunked transfer coding (HTTP/1.1 requests)
    None,     // neither a length nor chunks: the end of the connection ends the body
};

// A rule for the dc:title of the metadata.
struct TitleRule {
    bool ascii_only = false;  // anything outside ASCII dropped (old sets break on it)
    // A title without a dot gets one (".srt" appended): LG reads the subtitles res only then.
    bool dot_for_subtitles = false;
    friend bool operator==(const TitleRule&, const TitleRule&) = default;
};

// One MIME type written the way a family reads it (video/x-matroska as video/x-mkv).
struct MimeSpelling {
    std::string ours;    // the type as Velza names it
    std::string theirs;  // the type as it goes to the renderer
    friend bool operator==(const MimeSpelling&, const MimeSpelling&) = default;
};

// One family's behaviours. The defaults are the generic profile's.
struct RendererProfile {
    std::string name;   // the key: "generic", "samsung-tizen", ...
    std::string label;  // for people: "Samsung (Tizen)"

    SubtitleDelivery subtitles{};
    MetadataMode metadata = MetadataMode::Full;
    std::vector<MimeSpelling> mime_spellings{};
    bool dlna_profile_name = true;  // DLNA.ORG_PN where the type has a profile
    bool dlna_flags = true;         // DLNA.ORG_FLAGS in the content features
    TranscodeTarget transcode_target = TranscodeTarget::MpegTsH264Aac;
    LiveLength live_length = LiveLength::Chunked;
    // Seeking the renderer does on our media route: Range on the bytes of a file, and
    // TimeSeekRange.dlna.org on a transcode. Both are answered for anyone who asks; these say
    // what is announced: DLNA.ORG_OP=01 for media served with ranges where seek_by_bytes, =10 for
    // a transcode where seek_by_time.
    bool seek_by_bytes = true;
    bool seek_by_time = false;
    // Whether SetNextAVTransportURI may be sent: gapless queues only where it is.
    bool set_next_safe = false;
    TitleRule title{};

    // Refusals and timing that some renderers show on every cast:
    // a Play refused with 701 while the renderer reports PLAYING or TRANSITIONING is the start
    // asked for (rygel starts a URI it is given by itself).
    bool play_701_while_playing_is_start = true;
    // How often a transcoded seek tells the renderer of the new stream before leaving it be
    // (gmediarender passes a new URI over for some seconds after a stream has started).
    int seek_stream_tells = 5;
    // How long a notification for a subscription not known yet waits while the first SUBSCRIBE
    // is in flight (Kodi sends its initial event before its answer to the SUBSCRIBE).
    int early_event_hold_ms = 2000;

    friend bool operator==(const RendererProfile&, const RendererProfile&) = default;
};

// The fields a match rule looks at.
enum class MatchField {
    Manufacturer,
    ModelName,
    ModelNumber,
    FriendlyName,
    DeviceType,  // the whole deviceType; "urn:...:MediaRenderer:2" tells the version
    UserAgent,
    AvClientInfo,  // X-AV-Client-Info
};

// One test of a match rule. Patterns are compared without regard to ASCII case: '*' stands for
// any run of characters, '?' for any one, '#' for one digit, everything else for itself; a pattern
// fits the whole field. An empty pattern is no test (it always holds); an empty field fits no
// other pattern.
struct MatchTest {
    MatchField field = MatchField::Manufacturer;
    std::string_view pattern{};
};

// One row of the match table: the profile named when both tests hold.
struct MatchRule {
    std::string_view profile;
    MatchTest test;
    MatchTest also{};
};

// What a renderer's own HTTP requests told about it; empty when none came yet.
struct RequestHeaders {
    std::string user_agent;
    std::string av_client_info;
};

// Every profile, generic first, then in the catalogue's order.
[[nodiscard]] std::span<const RendererProfile> renderer_profiles();
[[nodiscard]] const RendererProfile& generic_profile();
// The profile of that name; nullptr for an unknown name.
[[nodiscard]] const RendererProfile* find_profile(std::string_view name);
// The match rules in the order they are tried.
[[nodiscard]] std::span<const MatchRule> match_rules();
[[nodiscard]] bool pattern_fits(std::string_view pattern, std::string_view text);

// The catalogue's row for a renderer: the first rule that fits, the generic profile when none.
// No user override is applied here.
[[nodiscard]] const RendererProfile& match_profile(const soapcalls::DeviceIdentity& device,
                                                   const RequestHeaders& headers = {});

// A user's adjustment of the matched profile: given the catalogue's row and the renderer, the
// profile to use. Installed once at start (before any cast) by the reader of the overrides file.
using ProfileOverride = std::function<RendererProfile(RendererProfile matched,
                                                      const soapcalls::DeviceIdentity& device)>;
// Replaces the override (an empty function removes it). Any thread.
void set_profile_override(ProfileOverride adjust);

// The profile of this renderer: match_profile, then the user's override. Every call site that
// applies a behaviour gets its profile here. Without headers, those the renderer's requests
// showed earlier in this process (note_request_headers) are used. Any thread.
[[nodiscard]] RendererProfile profile_for(const soapcalls::DeviceIdentity& device,
                                          const RequestHeaders& headers = {});

// What the requests of the renderer of this UDN showed, kept for the rest of the process so that
// a family known only by its requests is recognised from the next cast (and the next listing)
// on. Empty values leave what was noted; an empty UDN notes nothing. At most
// kNotedRenderers renderers are kept (a newer one replaces the oldest). Any thread.
void note_request_headers(const std::string& udn, const RequestHeaders& headers);
[[nodiscard]] RequestHeaders noted_request_headers(const std::string& udn);
inline constexpr std::size_t kNotedRenderers = 64;

// The behaviours by name, as text: "metadata" = "full", "dlna-flags" = "on", ... in a fixed order
// (for reports and the overrides file alike).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> behaviours_of(
    const RendererProfile& profile);
// Sets one behaviour from its text, as behaviours_of writes it; an unknown name or a value it
// cannot take is an error naming it ("unknown behaviour \"x\"", "metadata: \"most\" is not one
// of full, minimal, none").
[[nodiscard]] Status set_behaviour(RendererProfile& profile, std::string_view name,
                                   std::string_view value);

// The type as the profile spells it (the type itself where it has no other spelling).
[[nodiscard]] std::string spelled_mime_type(const RendererProfile& profile,
                                            std::string_view media_type);

}  // namespace velza::devices
