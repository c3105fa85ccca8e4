#pragma once
// The command-line options, their validation in its fixed order, the renderer listing (-l) and
// the one fatal-error path of the command-line front end.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "devices/devices.h"

namespace velza::cmd {

// Process-wide option values (all defaults empty / false). The explicit member initializers let
// callers name only the fields they set.
struct Options {
    std::string media_file{};      // local media file
    std::string media_url{};       // media URL
    std::string subtitles_file{};  // subtitles file
    // subtitles_file was found beside -v, not given with -s: a link standing there is not used.
    bool subtitles_found = false;
    std::string subtitles_encoding{};   // -se: the subtitles file's charset ("" detects)
    std::string subtitles_track{};      // -st: a subtitle track of the media, number or language
    std::string subtitles_languages{};  // -sl: preferred languages ("" from LANG)
    bool burn_subtitles = false;        // -sb: draw the subtitles into the video
    std::string slide_seconds{};        // -slide: how long a picture of a queue stays ("" for 5)
    std::string renderer_url{};         // renderer description URL
    bool transcode = false;             // transcode with ffmpeg
    bool list = false;                  // list renderers
    bool doctor = false;                // report on the renderer and this machine
    bool version = false;               // print the version
    // The arguments after the options: further media files, cast in turn after -v or -u.
    std::vector<std::string> queue{};
};

// The end of the usage listing: what the arguments after the options are.
inline constexpr const char* kQueueUsage =
    "Arguments after the options are further media files, cast in turn after -v or -u\n"
    "(\"n\" skips to the next one):\n"
    "  velza -v a.mp4 b.mp4 c.mkv\n";

struct FlagResults {
    std::string renderer_url{};
    bool exit = false;
    bool gui = false;
};

// What validation needs to know about the command line besides the values.
struct CommandLine {
    std::vector<std::string> args{};  // the arguments after the program name, as given
    std::size_t given = 0;            // how many distinct options were given
};

// Discovery as the checks call it; tests put a scripted one in its place.
using ServiceLoader = std::function<Result<devices::RendererList>(int)>;

// "Encountered error(s): <message>\n" on standard error, exit status 1.
[[noreturn]] void fatal(const Error& err);
// Returns only when `r` holds no error.
template <typename T>
void exit_on_error(const std::expected<T, Error>& r) {
    if (!r) {
        fatal(r.error());
    }
}

// Every check in its order; may end the process (the version line).
[[nodiscard]] Result<FlagResults> process_flags(
    Options& opts, const CommandLine& cl, const ServiceLoader& load = devices::discover_renderers);

// Prints "Velza Version: ..." and exits 0 when -version is set and is the very first argument.
void check_version_flag(const Options& opts, const CommandLine& cl);
[[nodiscard]] bool wants_desktop(const Options& opts);
[[nodiscard]] Status check_transcode_flag(const Options& opts, FlagResults& res);
[[nodiscard]] Status check_target_flag(const Options& opts, FlagResults& res,
                                       const ServiceLoader& load = devices::discover_renderers);
[[nodiscard]] Result<bool> check_list_flag(const Options& opts, const CommandLine& cl,
                                           const ServiceLoader& load = devices::discover_renderers);
// -slide, when given, is a whole number of seconds from 1 to 86400:
// "invalid -slide value: <text>" otherwise.
[[nodiscard]] Status check_slide_flag(const Options& opts);
// The -slide time, 5 s when not given; after check_slide_flag.
[[nodiscard]] std::chrono::seconds slide_time_of(const Options& opts);
// The -v file, then each further file of the queue, must exist.
[[nodiscard]] Status check_media_flag(const Options& opts);
// Fills -s with the default next to the -v file when it is empty; a -u stream has none.
[[nodiscard]] Status check_subtitles_flag(Options& opts);
// The -v value with its extension replaced by ".srt" (appended when it has none).
[[nodiscard]] std::string default_subtitles(const std::string& media);

// The renderer listing; nothing reaches `out` unless it succeeds.
[[nodiscard]] Status list_renderers(const CommandLine& cl, std::ostream& out,
                                    const ServiceLoader& load = devices::discover_renderers);

}  // namespace velza::cmd
