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
    bool transcode = false;  // a video that ffmpeg transcodes (FLV or MPEG-TS by media_type)
    // Set when the media is served as it is and the renderer's list lacks its type: the type.
    std::string unlisted_type;
    // A video, which transcoding would turn into a container the renderer may take.
    bool transcodable = false;
};

// `sink` is nullopt when the list is unknown (no ConnectionManager, no answer, an empty list).
// Transcoding applies to videos only; it writes MPEG-TS, announced as the list's own MPEG-TS
// type, when the list takes MPEG-TS and not FLV, and FLV ("video/x-flv") otherwise.
[[nodiscard]] MediaPlan plan_media(const std::string& source_type, bool transcode_asked,
                                   const std::optional<SinkProtocols>& sink);

}  // namespace velza::soapcalls
