// Fuzz target: subtitles files as users have them, in any charset, any line ends, broken or not.
// Beyond "no crash": whatever the charset step gives is UTF-8 without a BOM; normalised line ends
// hold no carriage return; the cues read from a text, written as SRT and read again, are the
// same cues; and SRT accepted for serving is UTF-8 with a cue in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/require.h"
#include "utils/subtitles.h"

using velza::fuzz::require;

namespace {

void same_cues(const std::vector<velza::utils::SubtitleCue>& cues) {
    const auto again = velza::utils::read_srt_cues(velza::utils::write_srt(cues));
    require(again.size() == cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        require(again[i].start == cues[i].start);
        require(again[i].end == cues[i].end);
        require(again[i].text == cues[i].text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)velza::utils::detect_charset(in);
    if (auto utf8 = velza::utils::to_utf8(in)) {
        require(velza::invalid_utf8_at(*utf8) == std::string_view::npos);
        require(!std::string_view(*utf8).starts_with("\xEF\xBB\xBF"));
        const std::string text = velza::utils::unix_line_ends(*utf8);
        require(text.find('\r') == std::string::npos);
        (void)velza::utils::looks_binary(text);
        same_cues(velza::utils::read_srt_cues(text));
        same_cues(velza::utils::read_vtt_cues(text));
    }
    // A named charset that takes any byte.
    if (auto latin = velza::utils::to_utf8(in, "ISO-8859-15")) {
        require(velza::invalid_utf8_at(*latin) == std::string_view::npos);
    }
    // The whole step for an SRT file (the other formats go to ffmpeg, no part of this target).
    if (auto srt = velza::utils::subtitles_to_srt("fuzz.srt", in)) {
        require(velza::invalid_utf8_at(*srt) == std::string_view::npos);
        require(!velza::utils::read_srt_cues(*srt).empty());
    }
    return 0;
}
