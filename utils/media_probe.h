#pragma once
// What a media file holds, as ffprobe reads it: the container, and for its first video and first
// audio stream the codec, profile, level and channels. A transcoded cast decides from it which
// streams the renderer takes as they are and which ffmpeg has to convert.
//
// Threads: any thread; nothing is shared between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "utils/program_run.h"

namespace velza::utils {

struct MediaStream {
    std::string codec;         // ffprobe's codec_name: "h264", "hevc", "aac", "dts", "flac", ...
    std::string profile;       // "High", "Main 10", "LC", "DTS-HD MA", ... ("" when none)
    int level = 0;             // H.264 and HEVC: ffprobe's level (41 for H.264 4.1); 0 when none
    int channels = 0;          // audio
    int sample_rate = 0;       // audio, in Hz
    int width = 0;             // video
    int height = 0;            // video
    std::string pixel_format;  // video: "yuv420p", "yuv420p10le", ...
    double frame_rate = 0;     // video: frames a second (0 when unknown)
};

struct MediaStreams {
    std::string container;  // ffprobe's format_name: "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"
    std::optional<MediaStream> video;  // the first video stream that is no cover picture
    std::optional<MediaStream> audio;  // the first audio stream
    std::optional<double> duration;    // seconds
};

// Reads the streams of a local file (or an http:// URL) with ffprobe, bounded by kProbeBound.
// Errors, for the front end to show as they are: "reading the streams of PATH: exec: "ffprobe":
// executable file not found in $PATH", "reading the streams of PATH: <ffprobe's own complaint>",
// "reading the streams of PATH: no audio or video stream".
[[nodiscard]] Result<MediaStreams> probe_media(const std::string& path);
// The parse half: ffprobe's "-of flat" output of the entries that probe_media asks for.
[[nodiscard]] MediaStreams parse_probe_output(std::string_view flat);

// Where the last video key frame at or before `target` seconds is (a copied video can only start
// on one, so a seek starts there and the shown position counts from there); nullopt when the
// file has no video, or ffprobe finds none near the target.
[[nodiscard]] std::optional<double> key_frame_before(const std::string& path, double target);

inline constexpr std::chrono::seconds kProbeBound{5};

// The last line that a program wrote on standard error, without blanks around it ("" when none):
// the line that says why ffmpeg or ffprobe gave up.
[[nodiscard]] std::string last_line(std::string_view text);

// The name of a file or URL as a message shows it: a "file:" prefix dropped.
[[nodiscard]] std::string shown_name(const std::string& path);

}  // namespace velza::utils
