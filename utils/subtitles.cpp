// Subtitles made SRT in UTF-8: the charset step (BOM, UTF-8, libuchardet, iconv), the SRT and
// WebVTT readers that check a file holds cues, and ffmpeg for the formats renderers do not read.

#include "utils/subtitles.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/stream.h"
#include "base/text.h"
#include "utils/private_files.h"
#include "utils/program_run.h"

namespace velza::utils {

namespace {

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16Le = "\xFF\xFE";
constexpr std::string_view kBomUtf16Be = "\xFE\xFF";

// ffmpeg converts a text file of a few MiB in well under a second; a minute is for a loaded
// machine, not for a file that never ends.
constexpr auto kConvertBound = std::chrono::seconds(60);

bool valid_utf8(std::string_view s) {
    return invalid_utf8_at(s) == std::string_view::npos;
}

Result<std::string> iconv_to_utf8(std::string_view bytes, const std::string& from) {
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::unexpected(Error("unknown encoding " + from));
    }
    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = 0;
    for (;;) {
        char* dst = out.data() + done;
        std::size_t dst_left = out.size() - done;
        const std::size_t r = ::iconv(cd, in_left ? &in : nullptr, &in_left, &dst, &dst_left);
        done = out.size() - dst_left;
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                break;
            }
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ::iconv_close(cd);
        return std::unexpected(Error("not valid " + from + " text"));
    }
    // Flush a stateful encoding's shift sequence.
    for (;;) {
        char* dst = out.data() + done;
        std::size_t dst_left = out.size() - done;
        if (::iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1)) {
            done = out.size() - dst_left;
            break;
        }
        if (errno != E2BIG) {
            break;
        }
        out.resize(out.size() * 2);
    }
    ::iconv_close(cd);
    out.resize(done);
    // glibc's iconv copies invalid bytes of UTF-8 input through as they are, and the detector
    // names UTF-8 for text that merely looks like it: only what is UTF-8 leaves here.
    if (!valid_utf8(out)) {
        return std::unexpected(Error("not valid " + from + " text"));
    }
    return out;
}

// Every BOM at the start: a file converted twice by other tools carries two.
std::string without_bom(std::string text) {
    std::size_t n = 0;
    while (std::string_view(text).substr(n).starts_with(kBomUtf8)) {
        n += kBomUtf8.size();
    }
    text.erase(0, n);
    return text;
}

std::string_view next_line(std::string_view& rest) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

// "HH:MM:SS,mmm" (SRT) or "[HH:]MM:SS.mmm" (WebVTT); both separators are taken from both,
// as players do.
std::optional<std::chrono::milliseconds> read_time(std::string_view s) {
    s = trim(s, " \t");
    long long parts[3] = {0, 0, 0};
    int n = 0;
    for (;;) {
        const std::size_t colon = s.find(':');
        if (colon == std::string_view::npos) {
            break;
        }
        if (n == 2) {
            return std::nullopt;
        }
        auto v = whole_number<unsigned>(s.substr(0, colon));
        if (!v || s.substr(0, colon).size() > 6) {
            return std::nullopt;
        }
        parts[n++] = *v;
        s.remove_prefix(colon + 1);
    }
    if (n == 0) {
        return std::nullopt;
    }
    const std::size_t sep = s.find_first_of(",.");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    auto sec = whole_number<unsigned>(s.substr(0, sep));
    std::string_view frac = s.substr(sep + 1);
    auto ms = whole_number<unsigned>(frac);
    if (!sec || s.substr(0, sep).size() > 2 || !ms || frac.empty() || frac.size() > 3 ||
        *sec > 59) {
        return std::nullopt;
    }
    for (std::size_t k = frac.size(); k < 3; ++k) {
        *ms *= 10;
    }
    long long hours = n == 2 ? parts[0] : 0;
    long long minutes = n == 2 ? parts[1] : parts[0];
    if (minutes > 59) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(((hours * 60 + minutes) * 60 + *sec) * 1000 + *ms);
}

// "start --> end" followed, in WebVTT, by cue settings.
bool read_timing(std::string_view line, SubtitleCue& cue) {
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) {
        return false;
    }
    std::string_view end = trim_front(line.substr(arrow + 3), " \t");
    end = end.substr(0, end.find_first_of(" \t"));
    auto a = read_time(line.substr(0, arrow));
    auto b = read_time(end);
    if (!a || !b) {
        return false;
    }
    cue.start = *a;
    cue.end = *b;
    return true;
}

bool blank(std::string_view line) {
    return trim(line, " \t\r").empty();
}

// Blocks of lines separated by blank lines; `skip_block` passes over a block that is no cue
// (WebVTT's NOTE, STYLE and REGION).
template <typename SkipBlock>
std::vector<SubtitleCue> read_cues(std::string_view text, SkipBlock skip_block) {
    std::vector<SubtitleCue> cues;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::vector<std::string_view> block;
        while (!rest.empty()) {
            std::string_view line = next_line(rest);
            if (blank(line)) {
                if (block.empty()) {
                    continue;
                }
                break;
            }
            block.push_back(line);
        }
        if (block.empty() || skip_block(block.front())) {
            continue;
        }
        // The timing is the first line, or the second after a number or an identifier.
        SubtitleCue cue;
        std::size_t first_text = 0;
        if (read_timing(block[0], cue)) {
            first_text = 1;
        } else if (block.size() > 1 && read_timing(block[1], cue)) {
            first_text = 2;
        } else {
            continue;
        }
        for (std::size_t k = first_text; k < block.size(); ++k) {
            if (k > first_text) {
                cue.text += '\n';
            }
            cue.text += block[k];
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::string two_digits(long long v, int width = 2) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) {
        s.insert(s.begin(), '0');
    }
    return s;
}

std::string srt_time(std::chrono::milliseconds t) {
    long long ms = t.count();
    const long long h = ms / 3'600'000;
    ms %= 3'600'000;
    const long long m = ms / 60'000;
    ms %= 60'000;
    return two_digits(h) + ":" + two_digits(m) + ":" + two_digits(ms / 1000) + "," +
           two_digits(ms % 1000, 3);
}

// What the text is, when the name does not say it.
std::optional<SubtitlesFormat> sniff_format(std::string_view text) {
    std::string_view head = trim_front(text, kCWhiteSpace);
    if (head.starts_with("WEBVTT")) {
        return SubtitlesFormat::WebVtt;
    }
    if (head.starts_with("[Script Info]")) {
        return SubtitlesFormat::SubStation;
    }
    if (head.starts_with("{") && head.find("}{") != std::string_view::npos &&
        head.find("}{") < 24) {
        return SubtitlesFormat::MicroDvd;
    }
    return std::nullopt;
}

// ffmpeg reads the text (already UTF-8) from a private file and writes SRT to its output; its
// SRT keeps the text and timing and drops the styling.
Result<std::string> ffmpeg_to_srt(std::string_view utf8, SubtitlesFormat format) {
    const char* demuxer = "webvtt";
    const char* ext = "vtt";
    if (format == SubtitlesFormat::SubStation) {
        demuxer = "ass";
        ext = "ass";
    } else if (format == SubtitlesFormat::MicroDvd) {
        demuxer = "microdvd";
        ext = "sub";
    }
    auto dir = PrivateDir::make("subs");
    if (!dir) {
        return std::unexpected(dir.error());
    }
    auto in = (*dir)->write(std::string("in.") + ext, utf8);
    if (!in) {
        return std::unexpected(in.error());
    }
    // The demuxer is named, so ffmpeg never guesses another format from hostile bytes; the
    // "text" encoder writes the words alone.
    auto out = run_for_output(
        {"ffmpeg", "-v", "error", "-nostdin", "-sub_charenc", "UTF-8", "-f", demuxer, "-i",
         "file:" + *in, "-map", "0:s:0", "-c:s", "text", "-f", "srt", "pipe:1"},
        kConvertBound, 4 * kMaxSubtitlesBytes);
    if (!out) {
        return std::unexpected(wrap("ffmpeg could not convert it", out.error()));
    }
    return out;
}

}  // namespace

std::string detect_charset(std::string_view bytes) {
    if (bytes.starts_with(kBomUtf8)) {
        return "UTF-8";
    }
    if (bytes.starts_with(kBomUtf16Le)) {
        return "UTF-16LE";
    }
    if (bytes.starts_with(kBomUtf16Be)) {
        return "UTF-16BE";
    }
    if (valid_utf8(bytes)) {
        return "UTF-8";
    }
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(),
                                                                                uchardet_delete);
    if (!ud || uchardet_handle_data(ud.get(), bytes.data(), bytes.size()) != 0) {
        return {};
    }
    uchardet_data_end(ud.get());
    const char* name = uchardet_get_charset(ud.get());
    return name ? std::string(name) : std::string();
}

Result<std::string> to_utf8(std::string_view bytes, const std::string& encoding) {
    if (!encoding.empty()) {
        auto out = iconv_to_utf8(bytes, encoding);
        if (!out) {
            return out;
        }
        return without_bom(std::move(*out));
    }
    const std::string found = detect_charset(bytes);
    if (found.empty()) {
        return std::unexpected(Error("unknown charset"));
    }
    if (found == "UTF-8" && valid_utf8(bytes)) {
        return without_bom(std::string(bytes));
    }
    if (found == "UTF-16LE" || found == "UTF-16BE") {
        bytes.remove_prefix(2);
    }
    auto out = iconv_to_utf8(bytes, found);
    if (!out) {
        return out;
    }
    return without_bom(std::move(*out));
}

std::string unix_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

bool looks_binary(std::string_view utf8) {
    std::size_t controls = 0;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) {
            return true;
        }
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) {
            ++controls;
        }
    }
    // A stray control character is a typo; one in a hundred is an image or an archive.
    return controls > 0 && controls * 100 > utf8.size();
}

std::vector<SubtitleCue> read_srt_cues(std::string_view text) {
    return read_cues(text, [](std::string_view) { return false; });
}

std::vector<SubtitleCue> read_vtt_cues(std::string_view text) {
    if (text.starts_with(kBomUtf8)) {
        text.remove_prefix(kBomUtf8.size());
    }
    if (!text.starts_with("WEBVTT")) {
        return {};
    }
    return read_cues(text, [](std::string_view first) {
        return first.starts_with("WEBVTT") || first.starts_with("NOTE") ||
               first.starts_with("STYLE") || first.starts_with("REGION");
    });
}

std::string write_srt(const std::vector<SubtitleCue>& cues) {
    std::string out;
    int n = 0;
    for (const auto& cue : cues) {
        out += std::to_string(++n) + "\n" + srt_time(cue.start) + " --> " + srt_time(cue.end) +
               "\n" + cue.text + "\n\n";
    }
    return out;
}

std::optional<SubtitlesFormat> subtitles_format_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view ext = name.substr(dot);
    if (iequals(ext, ".srt")) {
        return SubtitlesFormat::Srt;
    }
    if (iequals(ext, ".vtt")) {
        return SubtitlesFormat::WebVtt;
    }
    if (iequals(ext, ".ass") || iequals(ext, ".ssa")) {
        return SubtitlesFormat::SubStation;
    }
    if (iequals(ext, ".sub")) {
        return SubtitlesFormat::MicroDvd;
    }
    return std::nullopt;
}

Result<std::string> subtitles_to_srt(const std::string& path, std::string_view bytes,
                                     const std::string& encoding) {
    auto refused = [&](const std::string& reason) -> Result<std::string> {
        return std::unexpected(Error("subtitles error: " + path + ": " + reason));
    };
    if (bytes.size() > kMaxSubtitlesBytes) {
        return refused("larger than 20 MiB");
    }
    // UTF-16 text is full of NUL bytes; anything else with them is no text at all.
    const bool utf16 = bytes.starts_with(kBomUtf16Le) || bytes.starts_with(kBomUtf16Be);
    if (encoding.empty() && !utf16 && bytes.find('\0') != std::string_view::npos) {
        return refused("binary data, not subtitles");
    }
    auto utf8 = to_utf8(bytes, encoding);
    if (!utf8) {
        return refused(utf8.error().message());
    }
    if (looks_binary(*utf8)) {
        return refused("binary data, not subtitles");
    }
    std::string text = unix_line_ends(*utf8);
    auto format = subtitles_format_of(path);
    if (auto sniffed = sniff_format(text);
        sniffed && (!format || *format == SubtitlesFormat::Srt)) {
        // A .srt that is WebVTT inside (a rename is how many users "convert") is read as what
        // it is; a MicroDVD .sub is told by its braces, a VobSub .sub is binary above.
        format = sniffed;
    }
    if (!format) {
        format = SubtitlesFormat::Srt;
    }
    if (*format == SubtitlesFormat::Srt) {
        if (read_srt_cues(text).empty()) {
            return refused("no subtitle cue");
        }
        if (!text.ends_with('\n')) {
            text += '\n';
        }
        return text;
    }
    if (*format == SubtitlesFormat::WebVtt && read_vtt_cues(text).empty()) {
        return refused("no subtitle cue");
    }
    auto srt = ffmpeg_to_srt(text, *format);
    if (!srt) {
        return refused(srt.error().message());
    }
    std::string converted = unix_line_ends(*srt);
    if (read_srt_cues(converted).empty()) {
        return refused("no subtitle cue");
    }
    return converted;
}

Result<std::string> load_subtitles(const std::string& path, const std::string& encoding) {
    auto refused = [&](const std::string& reason) -> Result<std::string> {
        return std::unexpected(Error("subtitles error: " + path + ": " + reason));
    };
    if (auto st = check_regular_file(path); !st) {
        return refused(st.error().message());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > kMaxSubtitlesBytes) {
        return refused("larger than 20 MiB");
    }
    auto stream = open_for_reading(path);
    if (!stream) {
        return refused(stream.error().message());
    }
    auto bytes = read_all(**stream);
    if (!bytes) {
        return refused(bytes.error().message());
    }
    return subtitles_to_srt(path, *bytes, encoding);
}

}  // namespace velza::utils
