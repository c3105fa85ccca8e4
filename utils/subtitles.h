#pragma once
// Subtitles as every renderer can show them: SRT in UTF-8 without a byte order mark. A file in
// any charset (a BOM, valid UTF-8, or what the detector guesses; or the encoding the user names)
// is turned into UTF-8 with its line ends made "\n"; WebVTT, SubStation and MicroDVD files are
// converted to SRT by ffmpeg; a file that is too large, binary, or holds no cue is refused with
// "subtitles error: <path>: <reason>".
//
// Threads: every function may be called from any thread; none keeps state between calls.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velza::utils {

// Larger files are no subtitles (a film picked by mistake): refused before they are read.
inline constexpr std::size_t kMaxSubtitlesBytes = 20 * 1024 * 1024;

// The type the subtitles route answers with.
inline constexpr const char* kSubtitlesContentType = "text/srt; charset=utf-8";

// The charset of the bytes: "UTF-8" (with or without a BOM), "UTF-16LE" / "UTF-16BE" (a BOM
// only), otherwise the detector's name for it ("WINDOWS-1251", "ISO-8859-1", ...); empty when
// nothing fits.
[[nodiscard]] std::string detect_charset(std::string_view bytes);

// The bytes as UTF-8 without a BOM, from `encoding` when it is given (any name iconv knows),
// else from the detected charset. Errors: "unknown encoding <name>", "not valid <name> text",
// "unknown charset" (nothing detected).
[[nodiscard]] Result<std::string> to_utf8(std::string_view bytes, const std::string& encoding = {});

// "\r\n" and lone "\r" become "\n".
[[nodiscard]] std::string unix_line_ends(std::string_view text);

// True for bytes that are no text in any charset: NUL bytes, or many control characters.
[[nodiscard]] bool looks_binary(std::string_view utf8);

struct SubtitleCue {
    std::chrono::milliseconds start{0};
    std::chrono::milliseconds end{0};
    std::string text;  // the cue's lines joined by "\n", as they were
};

// The cues of an SRT or a WebVTT text (UTF-8, "\n" line ends); blocks that do not parse are
// passed over, as players do.
[[nodiscard]] std::vector<SubtitleCue> read_srt_cues(std::string_view text);
[[nodiscard]] std::vector<SubtitleCue> read_vtt_cues(std::string_view text);
// The cues written as SRT, numbered from 1.
[[nodiscard]] std::string write_srt(const std::vector<SubtitleCue>& cues);

enum class SubtitlesFormat { Srt, WebVtt, SubStation, MicroDvd };

// From the file name's extension, in any case (.srt, .vtt, .ass, .ssa, .sub); none for others.
[[nodiscard]] std::optional<SubtitlesFormat> subtitles_format_of(std::string_view path);

// A file read, checked and made SRT in UTF-8. `encoding` names the charset where detection would
// guess wrong. Errors "subtitles error: <path>: <reason>", the reasons: "larger than 20 MiB",
// "binary data, not subtitles", "no subtitle cue", "not a subtitles format", a charset reason of
// to_utf8, an open or read failure, or ffmpeg's failure to convert.
[[nodiscard]] Result<std::string> load_subtitles(const std::string& path,
                                                 const std::string& encoding = {});

// The same for bytes already read; `path` names them in messages and gives the format.
[[nodiscard]] Result<std::string> subtitles_to_srt(const std::string& path, std::string_view bytes,
                                                   const std::string& encoding = {});

}  // namespace velza::utils
