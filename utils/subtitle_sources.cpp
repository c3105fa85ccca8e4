// Subtitles beside the media and inside it, and the preferred languages that pick among them.

#include "utils/subtitle_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "utils/private_files.h"
#include "utils/program_run.h"
#include "utils/subtitles.h"

namespace velza::utils {

namespace {

// Two-letter codes with their three-letter forms (bibliographic and terminological where they
// differ): what media files tag their tracks with and what LANG says.
struct LanguageCodes {
    const char* two;
    const char* three;
    // The second three-letter form, or "" when there is just one; two_letter must skip the empty
    // ones.
    const char* other;
};
constexpr LanguageCodes kLanguages[] = {
    {"ar", "ara", ""},    {"bg", "bul", ""},    {"ca", "cat", ""},    {"cs", "ces", "cze"},
    {"da", "dan", ""},    {"de", "deu", "ger"}, {"el", "ell", "gre"}, {"en", "eng", ""},
    {"es", "spa", ""},    {"et", "est", ""},    {"eu", "eus", "baq"}, {"fa", "fas", "per"},
    {"fi", "fin", ""},    {"fr", "fra", "fre"}, {"he", "heb", ""},    {"hi", "hin", ""},
    {"hr", "hrv", ""},    {"hu", "hun", ""},    {"id", "ind", ""},    {"is", "isl", "ice"},
    {"it", "ita", ""},    {"ja", "jpn", ""},    {"ko", "kor", ""},    {"lt", "lit", ""},
    {"lv", "lav", ""},    {"nl", "nld", "dut"}, {"no", "nor", ""},    {"nb", "nob", ""},
    {"pl", "pol", ""},    {"pt", "por", ""},    {"ro", "ron", "rum"}, {"ru", "rus", ""},
    {"sk", "slk", "slo"}, {"sl", "slv", ""},    {"sr", "srp", ""},    {"sv", "swe", ""},
    {"th", "tha", ""},    {"tr", "tur", ""},    {"uk", "ukr", ""},    {"vi", "vie", ""},
    {"zh", "zho", "chi"},
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The language part of a code: "en-US", "en_US" and "pt-BR" give "en" and "pt".
std::string primary(std::string_view code) {
    return lower(code.substr(0, code.find_first_of("-_.@")));
}

// Brings the forms of a language to one key: "ger", "deu" and "de-AT" all give "de". A code that
// isn't in the table comes back as its lower-case primary part, so two equal unknown codes still
// match each other.
std::string two_letter(std::string_view code) {
    const std::string p = primary(code);
    for (const auto& l : kLanguages) {
        // Without the test of *l.other, an empty code would equal the empty third form of the
        // first row and come out as "ar".
        if (p == l.two || p == l.three || (*l.other && p == l.other)) {
            return l.two;
        }
    }
    return p;
}

// Decides whether the middle part of a subtitle file's name is a language: "en", "eng" and "pt-BR"
// pass, while "forced" fails because its third character is no separator.
bool is_language_code(std::string_view s) {
    return (s.size() == 2 || s.size() == 3 || (s.size() > 3 && (s[2] == '-' || s[2] == '_'))) &&
           std::all_of(s.begin(), s.begin() + std::min<std::size_t>(s.size(), 2),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// lstat doesn't follow links, so a symbolic link is refused even when it points to a regular file.
// A failed lookup counts as not regular.
bool regular_here(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Bounds the ffprobe run below; taking out just the first part of a track gets three times as
// long, 60 seconds. media_probe.h declares a constant of the same name in the enclosing namespace,
// so including that header here would make the unqualified name ambiguous.
constexpr auto kProbeBound = std::chrono::seconds(20);
// Taking a text track out reads the whole file (no decoding): minutes for a large film on a slow
// disk, which only the second, background pass may take.
constexpr auto kExtractBound = std::chrono::minutes(30);

}  // namespace

// A list of the codecs that can be written out as SRT text. Any codec not named here, an empty one
// included, counts as a picture track, which preferred_track passes over and extract_text_track
// refuses.
bool EmbeddedTrack::text() const {
    return codec == "subrip" || codec == "srt" || codec == "ass" || codec == "ssa" ||
           codec == "webvtt" || codec == "mov_text" || codec == "text";
}

std::string EmbeddedTrack::kind() const {
    return text() ? "text" : "picture";
}

// Gives lower-case primary codes in order of preference, without repeats: "en_US:de:en" becomes
// "en", "de". The environment is read only when the caller's list is empty, and the first variable
// that is set and not empty supplies the whole list. The result may be empty, and then neither
// picker below has a language to match.
std::vector<std::string> preferred_languages(std::string_view list) {
    std::string from(list);
    if (from.empty()) {
        for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* v = std::getenv(var); v && *v) {
                from = v;
                break;
            }
        }
    }
    std::vector<std::string> out;
    std::string_view rest = from;
    while (!rest.empty()) {
        const std::size_t sep = rest.find_first_of(",:");
        std::string_view item = trim(rest.substr(0, sep), " \t");
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        // These locales name no language; "C.UTF-8" would otherwise become the code "c".
        if (item.empty() || item == "C" || item.starts_with("C.") || item == "POSIX") {
            continue;
        }
        std::string code = primary(item);
        if (!code.empty() && std::find(out.begin(), out.end(), code) == out.end()) {
            out.push_back(std::move(code));
        }
    }
    return out;
}

// An empty code matches nothing, not even another empty one, so untagged tracks and files are
// never chosen by language.
bool same_language(std::string_view a, std::string_view b) {
    return !a.empty() && !b.empty() && two_letter(a) == two_letter(b);
}

std::vector<ExternalSubtitles> find_external_subtitles(const std::string& media) {
    const std::size_t slash = media.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : media.substr(0, slash);
    const std::string name = slash == std::string::npos ? media : media.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // For "film.mkv" the stem is "film". A name whose only dot comes first, such as ".film", is
    // kept whole, since cutting there would leave an empty stem.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::vector<ExternalSubtitles> found;
    auto entries = list_dir(dir);
    if (!entries) {
        // A folder that can't be listed is treated like one without subtitles: the caller gets an
        // empty list, not an error.
        return found;
    }
    for (const auto& entry : *entries) {
        // The dot after the stem keeps "film2.srt" from being taken for "film", and the media file
        // itself is skipped.
        if (!entry.starts_with(stem + ".") || entry == name) {
            continue;
        }
        // What follows the stem and its dot: "film.en.srt" leaves "en.srt", so the extension is
        // "srt" and the language "en"; "film.srt" leaves "srt" and no language.
        std::string_view rest = std::string_view(entry).substr(stem.size() + 1);
        const std::size_t ext_dot = rest.find_last_of('.');
        std::string_view ext = ext_dot == std::string_view::npos ? rest : rest.substr(ext_dot + 1);
        std::string_view lang =
            ext_dot == std::string_view::npos ? std::string_view{} : rest.substr(0, ext_dot);
        const std::string e = lower(ext);
        if (e != "srt" && e != "vtt" && e != "ass" && e != "ssa") {
            continue;
        }
        if (!lang.empty() && !is_language_code(lang)) {
            continue;
        }
        const std::string path = dir + "/" + entry;
        if (!regular_here(path)) {
            continue;
        }
        found.push_back({.path = path, .language = lower(lang)});
    }
    return found;
}

std::optional<ExternalSubtitles> pick_external_subtitles(
    const std::vector<ExternalSubtitles>& found, const std::vector<std::string>& languages) {
    // Languages are the outer loop, so an earlier preference wins over the order of the files.
    // After that come files without a language, and last the first file found, whatever its
    // language; the result is empty only when nothing was found.
    for (const auto& lang : languages) {
        for (const auto& f : found) {
            if (same_language(f.language, lang)) {
                return f;
            }
        }
    }
    // SRT before the formats that need converting, among the files without a language.
    const ExternalSubtitles* plain = nullptr;
    for (const auto& f : found) {
        // The first file without a language takes the place and gives it up only to an SRT file,
        // so of several SRT files the first stays.
        if (f.language.empty() &&
            (!plain || (subtitles_format_of(f.path) == SubtitlesFormat::Srt &&
                        subtitles_format_of(plain->path) != SubtitlesFormat::Srt))) {
            plain = &f;
        }
    }
    if (plain) {
        return *plain;
    }
    if (!found.empty()) {
        return found.front();
    }
    return std::nullopt;
}

// Asks ffprobe for the subtitle streams alone, one line each, with fields such as
// "index=2|codec_name=subrip|tag:language=eng". A file without subtitles gives an empty list, not
// an error.
Result<std::vector<EmbeddedTrack>> probe_subtitle_tracks(const std::string& media) {
    auto out = run_for_output({"ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                               "stream=index,codec_name:stream_tags=language,title", "-of",
                               "compact=p=0:nk=0", "file:" + media},
                              kProbeBound, 1024 * 1024);
    if (!out) {
        return std::unexpected(wrap("ffprobe", out.error()));
    }
    std::vector<EmbeddedTrack> tracks;
    std::string_view rest = *out;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (trim(line, kCWhiteSpace).empty()) {
            continue;
        }
        EmbeddedTrack t;
        // The position among the subtitle tracks, not in the file: with video 0, audio 1 and
        // subtitles 2 and 3, the tracks get numbers 0 and 1 and stream indexes 2 and 3. Users
        // select by number, ffmpeg is given the index.
        t.number = static_cast<int>(tracks.size());
        while (!line.empty()) {
            const std::size_t bar = line.find('|');
            std::string_view field = line.substr(0, bar);
            line = bar == std::string_view::npos ? std::string_view{} : line.substr(bar + 1);
            const std::size_t eq = field.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            std::string_view key = field.substr(0, eq);
            std::string value(trim(field.substr(eq + 1), "\r"));
            if (key == "index") {
                t.stream_index = whole_number<int>(value).value_or(0);
            } else if (key == "codec_name") {
                t.codec = value;
            } else if (key == "tag:language") {
                // "und" is the tag for an undetermined language; as an empty code it can't match
                // any preference.
                t.language = value == "und" ? std::string() : value;
            } else if (key == "tag:title") {
                t.title = printable_text(value);
            }
        }
        tracks.push_back(std::move(t));
    }
    return tracks;
}

Result<EmbeddedTrack> select_track(const std::vector<EmbeddedTrack>& tracks,
                                   std::string_view selector, const std::string& media) {
    // A selector that reads as a number is only ever a track number, counted from 0; one out of
    // range goes to the error below without being tried as a language. Picture tracks can be
    // chosen here too.
    if (auto n = whole_number<int>(selector)) {
        if (*n >= 0 && static_cast<std::size_t>(*n) < tracks.size()) {
            return tracks[static_cast<std::size_t>(*n)];
        }
    } else {
        for (const auto& t : tracks) {
            if (same_language(t.language, selector)) {
                return t;
            }
        }
    }
    return std::unexpected(Error("no subtitle track " + std::string(selector) + " in " + media));
}

// Language order comes before track order, as with the files. With no match there is no fallback
// to some other track.
std::optional<EmbeddedTrack> preferred_track(const std::vector<EmbeddedTrack>& tracks,
                                             const std::vector<std::string>& languages) {
    for (const auto& lang : languages) {
        for (const auto& t : tracks) {
            if (t.text() && same_language(t.language, lang)) {
                return t;
            }
        }
    }
    return std::nullopt;
}

Result<std::string> extract_text_track(const std::string& media, const EmbeddedTrack& track,
                                       std::optional<std::chrono::seconds> first,
                                       const std::atomic<bool>* cancelled) {
    if (!track.text()) {
        return std::unexpected(
            Error("subtitle track " + std::to_string(track.number) + " is a picture track"));
    }
    std::vector<std::string> args = {"ffmpeg", "-v",
                                     "error",  "-nostdin",
                                     "-i",     "file:" + media,
                                     "-map",   "0:" + std::to_string(track.stream_index)};
    if (first) {
        // Placed after the input, so it limits the output: subtitles beyond this many seconds are
        // left out, and ffmpeg need not go through the whole file.
        args.insert(args.end(), {"-t", std::to_string(first->count())});
    }
    args.insert(args.end(), {"-c:s", "text", "-f", "srt", "pipe:1"});
    // Output past the limit is an error rather than a cut-off track, because run_for_output hands
    // the limit on as out_limit.
    auto out = run_for_output(args, first ? kProbeBound * 3 : kExtractBound, 4 * kMaxSubtitlesBytes,
                              cancelled);
    if (!out) {
        return std::unexpected(
            wrap("ffmpeg could not take out subtitle track " + std::to_string(track.number),
                 out.error()));
    }
    return unix_line_ends(*out);
}

}  // namespace velza::utils
