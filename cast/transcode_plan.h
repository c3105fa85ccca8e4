#pragma once
// What a transcoded cast copies and what it converts: from the media's streams (ffprobe) and the
// renderer's Sink list, the ffmpeg settings and the sentence that tells the user the choice.
// Copy what the renderer takes, convert only the rest: a remux into MPEG-TS when video and audio
// are both taken, the audio alone converted (AAC stereo; AC-3 up to 5.1 where the list takes
// AC-3) when only the video is, a full encode only when the video's codec, profile or level is
// not taken. An audio file of a type the list lacks becomes MP3, AAC or LPCM, whichever it lists.
// Where the list is unknown, what nearly every renderer takes: MPEG-TS with H.264 and AAC.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/media.h"
#include "soapcalls/sink_protocols.h"
#include "utils/hardware_encoder.h"
#include "utils/media_probe.h"
#include "utils/transcoding.h"

namespace velza::cast {

struct TranscodeChoice {
    utils::TranscodeSettings settings;
    // The type announced and served: the plan's, with the rate of LPCM filled in.
    std::string media_type;
    // "remuxing to MPEG-TS (H.264 copied, DTS converted to AAC)"
    std::string reason;
    // The source's length in whole seconds, when its streams were read and tell one.
    std::optional<std::chrono::seconds> duration{};
};

// `media_type` is the output type soapcalls::plan_media chose (an MPEG-TS, FLV or audio type);
// `streams` nullopt when they could not be read ahead (a one-shot stream): everything converted.
// `burn_in`: subtitles are drawn into the video, which is then always encoded.
// `ac3_where_unlisted`: a renderer that told no list takes AC-3 (its profile's transcode target),
// so 5.1 audio is converted to AC-3 and AC-3 copied, as for a list that names it.
[[nodiscard]] TranscodeChoice choose_transcode(const std::string& media_type,
                                               const std::optional<utils::MediaStreams>& streams,
                                               const std::optional<soapcalls::SinkProtocols>& sink,
                                               const utils::HardwareEncoder& hardware,
                                               bool burn_in = false,
                                               bool ac3_where_unlisted = false);

// The choice for prepared media: its streams read first (a file, or a URL that answers ranges;
// a one-shot stream cannot be read twice and is converted whole), ffmpeg looked for. Errors, each
// naming the media and the step: "reading the streams of NAME: ...", "transcoding NAME: exec:
// "ffmpeg": executable file not found in $PATH".
[[nodiscard]] Result<TranscodeChoice> plan_transcode(
    const PreparedMedia& media, const std::string& media_type,
    const std::optional<soapcalls::SinkProtocols>& sink, bool burn_in = false,
    bool ac3_where_unlisted = false);

// How a codec is named for the user: "H.264", "DTS", "Opus".
[[nodiscard]] std::string codec_display_name(const std::string& codec);

}  // namespace velza::cast
