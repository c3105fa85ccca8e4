#pragma once
// What a renderer says it plays (the Sink list of its ConnectionManager's GetProtocolInfo), and
// what a cast makes of it: the type its media is announced and served as, and the container a
// transcoded video is written in. Sink lists are often incomplete, so a type missing from one is
// worth a note to the user, never a refusal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velza::soapcalls {

struct SinkProtocols {
    // The content formats of the list's http-get entries, in list order: MIME types in lower
    // case without their parameters, "*" and "video/*" as listed.
    std::vector<std::string> types;
    // The DLNA profile names of those entries (their DLNA.ORG_PN values, in upper case), where
    // they give one: they name codecs the MIME types do not ("AVC_TS_HD_50_AC3").
    std::vector<std::string> profiles;

    // True when an entry takes `media_type` (compared without case or parameters; "*" takes
    // everything, "video/*" every video; the Matroska, FLV, FLAC and WAV spellings that
    // renderers and our sniffer use are one type each; "video/quicktime" takes MP4 too).
    [[nodiscard]] bool accepts(std::string_view media_type) const;
};

// The protocolInfo list as the Sink value writes it: entries split at commas (a backslash keeps
// the next character), fields at colons; entries of other protocols than http-get are left out.
[[nodiscard]] SinkProtocols parse_sink_protocols(std::string_view sink);

// The Sink of a GetProtocolInfoResponse. Errors: "GetProtocolInfo XML Decode error: %w".
[[nodiscard]] Result<SinkProtocols> parse_protocol_info_answer(std::string_view body);

// One GetProtocolInfo exchange, bounded by kSinkProtocolsTimeout. Errors: "GetProtocolInfo parse
// error: %w", "GetProtocolInfo Do POST error: %w", "GetProtocolInfo refused: UPnP error <code>:
// <text>", and the decode error above.
[[nodiscard]] Result<SinkProtocols> get_sink_protocols(const std::string& connection_manager_url);
// A renderer that has not answered by then is taken to tell nothing: every cast asks before it
// starts, and the answer only refines what the cast would do anyway.
inline constexpr std::chrono::seconds kSinkProtocolsTimeout{3};

// How a cast serves its media.
struct MediaPlan {
    std::string media_type;  // announced in the metadata and served as Content-Type
    // The media goes through ffmpeg: a video in a transcoded cast (into MPEG-TS or FLV, by
    // media_type), or an audio file of a type the renderer does not list (into the audio type
    // it does, media_type).
    bool transcode = false;
    // Set when the media is served as it is and the renderer's list lacks its type: the type.
    std::string unlisted_type;
    // A video, which transcoding would turn into a container the renderer may take.
    bool transcodable = false;
    // The choice of what is copied and what converted, as the user is told it (cast/).
    std::string transcode_reason;
};

// `sink` is nullopt when the list is unknown (no ConnectionManager, no answer, an empty list).
// A transcoded video is written as MPEG-TS, announced as the list's own MPEG-TS type (video/mp2t
// where the list is unknown or names none), or as FLV ("video/x-flv") for a list that takes FLV
// and no MPEG-TS. An audio file whose type a known list lacks is converted, asked or not, to the
// first of MP3, AAC and LPCM (audio/L16) that the list takes; with none of them it is served as
// it is, and noted as unlisted.
[[nodiscard]] MediaPlan plan_media(const std::string& source_type, bool transcode_asked,
                                   const std::optional<SinkProtocols>& sink);

}  // namespace velza::soapcalls
