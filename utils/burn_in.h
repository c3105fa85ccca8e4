#pragma once
// Subtitles drawn into a transcoded video, for the TVs that show no external subtitles at all:
// ffmpeg's subtitles filter for SRT text, an overlay for a picture track of the media (PGS, DVB,
// VobSub), scaled to the video.
//
// A seek restarts ffmpeg at the target with "-ss" before "-i", so the frames reach the filters
// with times counted from the target. The subtitles filter would then draw the cues of the
// film's start: the frames' times are moved to the film's clock for the filter and back after
// it. A picture track comes from the same input and is cut at the same place, so the overlay
// keeps in step by itself.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace velza::utils {

struct BurnIn {
    // An SRT file to draw (a path of ours, in a private folder), or ...
    std::string subtitles_file{};
    // ... the stream index of a picture subtitle track of the input (-1: none).
    int picture_stream = -1;
};

// True for a path the filter graph reads as written: letters, digits and "/._-" only.
[[nodiscard]] bool filter_safe_path(const std::string& path);

// The transcoder's arguments (with their "-vf" chain) changed to draw `burn` into the video, for
// an output that starts `start` into the input.
void add_burn_in(std::vector<std::string>& args, const BurnIn& burn, std::chrono::seconds start);

}  // namespace velza::utils
