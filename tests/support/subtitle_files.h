#pragma once
// Subtitles files and media with subtitle tracks, made for the run (never downloaded): SRT in the
// legacy charsets TVs show as garbage, WebVTT and SubStation files, and MKV films with text and
// picture subtitle tracks.

#include <string>

namespace velza::testing {

// The SRT cues every charset case carries, as UTF-8 with "\n" line ends: Russian and
// French text (Cyrillic, accents; no euro sign, which the ISO-8859-15 case checks apart).
inline const std::string kRussianSrt =
    "1\n00:00:01,000 --> 00:00:03,000\nПривет, мир! Как дела у тебя сегодня?\n\n"
    "2\n00:00:04,000 --> 00:00:06,000\nЭто проверка кодировки субтитров.\n";
inline const std::string kFrenchSrt =
    "1\n00:00:01,000 --> 00:00:03,000\nLe café coûte trois euros à Noël, déjà très cher.\n\n"
    "2\n00:00:04,000 --> 00:00:06,000\nÉlève, garçon, hôtel: où êtes-vous?\n";

// Writes `utf8` at `path` in `charset` (iconv's name), with "\r\n" line ends when crlf; false
// when iconv failed.
[[nodiscard]] bool write_in_charset(const std::string& path, const std::string& utf8,
                                    const std::string& charset, bool crlf);

// An MKV of `seconds` of test pattern (320x240) with one subtitle track per SRT file given
// (language tags in the same order); false when ffmpeg failed.
[[nodiscard]] bool make_mkv_with_text_tracks(const std::string& path, int seconds,
                                             const std::string& srt_a, const std::string& lang_a,
                                             const std::string& srt_b, const std::string& lang_b);

// An MKV of `seconds` of flat grey 320x240 with one DVB subtitle track (tagged `lang`): a white
// 64x16 block at the top left of its 720x576 page, shown from 1 s to 3 s. ffmpeg cannot draw text
// into pictures, so the source is a DVD subtitle packet put together here, which ffmpeg turns
// into DVB subtitles. False when ffmpeg failed.
[[nodiscard]] bool make_mkv_with_picture_track(const std::string& path, int seconds,
                                               const std::string& lang);

// Frame `n` (counted from 0) of a video file or stream as grey levels, one byte a pixel; "" (with
// a test failure) when ffmpeg could not give it.
[[nodiscard]] std::string grey_frame(const std::string& stream, int n);
// The largest mean difference of one row of two grey frames `width` wide, over rows [from, to):
// a line of drawn text stands out in the rows it crosses, whatever its length.
[[nodiscard]] double row_difference(const std::string& a, const std::string& b, int width, int from,
                                    int to);

}  // namespace velza::testing
