// The process entry: parse the options, validate them, then print the version, list the
// renderers, open the desktop, or cast from the terminal.

#include "cmd/velza/entry.h"

#include <iostream>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/signals.h"
#include "base/version.h"
#include "cmd/velza/cast.h"
#include "cmd/velza/desktop.h"
#include "cmd/velza/flags.h"
#include "devices/profile_overrides.h"
#include "doctor/doctor.h"

namespace velza::cmd {

namespace {

// The option values live for the whole process: the casting start-up reads them, and
// check_subtitles_flag writes the default subtitles path into them.
Options g_options;

}  // namespace

int run_main(int argc, char** argv) {
    ignore_sigpipe();

    OptionSet set(argc > 0 ? argv[0] : "velza");
    Options& opts = g_options;
    set.add_text("v", &opts.media_file,
                 "Local path to the video/audio file. (Triggers the CLI mode)");
    set.add_text("u", &opts.media_url,
                 "HTTP URL to the media file. URL streaming does not support seek operations. "
                 "(Triggers the CLI mode)");
    set.add_text("s", &opts.subtitles_file, "Local path to the subtitles file.");
    set.add_text("se", &opts.subtitles_encoding,
                 "Charset of the subtitles file, where detection guesses wrong (e.g. "
                 "WINDOWS-1250, ISO-8859-15).");
    set.add_text("st", &opts.subtitles_track,
                 "Subtitle track inside the media to show: its number (from 0) or language "
                 "(e.g. eng).");
    set.add_text("sl", &opts.subtitles_languages,
                 "Preferred subtitles languages, first first (e.g. fr,en). Default: from LANG.");
    set.add_bool("sb", &opts.burn_subtitles,
                 "Burn the subtitles into the video (transcodes it with ffmpeg).");
    set.add_text("slide", &opts.slide_seconds,
                 "Seconds a picture stays shown in a queue before the next item. Default: 5.");
    set.add_text("t", &opts.renderer_url, "Cast to a specific UPnP/DLNA Media Renderer URL.");
    set.add_bool("tc", &opts.transcode, "Use ffmpeg to transcode input video file.");
    set.add_bool("l", &opts.list, "List all available UPnP/DLNA Media Renderer models and URLs.");
    set.add_bool(
        "doctor", &opts.doctor,
        "Report on the renderer (-t, or the first one found) and this machine, and with -v "
        "on what a cast would do with the file; sends no media. Exit status 1 when it "
        "finds a problem.");
    set.add_bool("version", &opts.version, "Print version.");
    set.set_epilogue(kQueueUsage);

    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        cl.args.emplace_back(argv[i]);
    }
    switch (set.parse(cl.args, std::cerr)) {
        case OptionSet::Outcome::Help:
            return 0;
        case OptionSet::Outcome::Fault:
            return 2;
        case OptionSet::Outcome::Ok:
            break;
    }
    cl.given = set.given().size();
    // Only a cast from the terminal has a queue; elsewhere the rest stays ignored.
    if ((!opts.media_file.empty() || !opts.media_url.empty()) && !opts.doctor) {
        opts.queue = set.rest();
    }

    auto res = process_flags(opts, cl);
    exit_on_error(res);
    if (res->exit) {
        return 0;
    }
    // The user's corrections of the renderer catalogue, in place before any renderer is met. A
    // bad file is told and left out whole: the built-in profiles still cast.
    if (auto st = devices::install_profile_overrides(); !st) {
        std::cerr << st.error().message() << "; going on with the built-in profiles\n";
    }
    if (opts.doctor) {
        const int problems = doctor::run_doctor({.renderer_url = res->renderer_url,
                                                 .media_file = opts.media_file,
                                                 .media_url = opts.media_url},
                                                std::cout);
        std::cout.flush();
        return problems == 0 ? 0 : 1;
    }
    if (res->gui) {
        run_desktop(version_text());
    }
    run_terminal_cast(*res, opts);
}

}  // namespace velza::cmd
