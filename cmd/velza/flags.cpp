// Validation of the command line in its fixed order, the renderer listing and the fatal path.

#include "cmd/velza/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "utils/private_files.h"

namespace velza::cmd {

void fatal(const Error& err) {
    std::cout.flush();
    std::fprintf(stderr, "Encountered error(s): %s\n", err.message().c_str());
    std::fflush(stderr);
    // The fatal path may run on the server thread while the main thread and the timer threads
    // are still busy: ending without static destruction keeps them from tripping over torn-down
    // globals on the way out. The private files of a cast are removed all the same.
    std::fflush(stdout);
    utils::remove_private_dirs();
    std::_Exit(1);
}

void check_version_flag(const Options& opts, const CommandLine& cl) {
    // Only the bare first argument prints: "--version" or "-version=true" merely count as given.
    if (opts.version && !cl.args.empty() && cl.args.front() == "-version") {
        std::printf("Velza Version: %s\n", version_text());
        std::fflush(stdout);
        std::exit(0);
    }
}

bool wants_desktop(const Options& opts) {
    return opts.media_file.empty() && opts.media_url.empty() && !opts.list && !opts.doctor;
}

Status check_transcode_flag(const Options& opts, FlagResults&) {
    // Burned-in subtitles are a transcode, and tracks inside the media are read by ffmpeg too.
    if (!opts.transcode && !opts.burn_subtitles && opts.subtitles_track.empty()) {
        return {};
    }
    if (auto path = find_executable("ffmpeg"); !path) {
        return fail_wrap("checkTCflag parse error", path.error());
    }
    return {};
}

Status check_target_flag(const Options& opts, FlagResults& res, const ServiceLoader& load) {
    if (!opts.renderer_url.empty()) {
        if (auto u = parse_request_uri(opts.renderer_url); !u) {
            return fail_wrap("checkTflag parse error", u.error());
        }
        res.renderer_url = opts.renderer_url;
        return {};
    }
    auto found = load(1);
    if (!found) {
        return fail_wrap("checkTflag service loading error", found.error());
    }
    auto picked = devices::pick_renderer(*found, 1);
    if (!picked) {
        return fail_wrap("checkTflag device picker error", picked.error());
    }
    res.renderer_url = *picked;
    return {};
}

Result<bool> check_list_flag(const Options& opts, const CommandLine& cl,
                             const ServiceLoader& load) {
    if (!opts.list) {
        return false;
    }
    if (auto listed = list_renderers(cl, std::cout, load); !listed) {
        return fail_wrap("checkLflag error", listed.error());
    }
    return true;
}

Status check_media_flag(const Options& opts) {
    // The doctor judges a file only when one is named.
    if (opts.list || (opts.doctor && opts.media_file.empty() && opts.media_url.empty())) {
        return {};
    }
    auto exists = [](const std::string& path) -> Status {
        StatFault fault = StatFault::None;
        if (auto st = stat_path(path, &fault); !st && fault == StatFault::NotExist) {
            return fail_wrap("checkVflags error", st.error());
        }
        return {};
    };
    if (opts.media_url.empty()) {
        if (auto st = exists(opts.media_file); !st) {
            return st;
        }
    }
    // A file missing from the queue is better told now than after the films before it.
    for (const auto& next : opts.queue) {
        if (auto st = exists(next); !st) {
            return st;
        }
    }
    if (auto st = check_regular_file(opts.media_file); !st) {
        return fail_wrap("checkVflags error", st.error());
    }
    return {};
}

std::string default_subtitles(const std::string& media) {
    // The extension starts at the last "." of the last path element; both separators count, so
    // a Windows-style path with a dotted folder keeps its folder name whole.
    for (std::size_t i = media.size(); i > 0; --i) {
        char c = media[i - 1];
        if (c == '/' || c == '\\') {
            break;
        }
        if (c == '.') {
            return media.substr(0, i - 1) + ".srt";
        }
    }
    return media + ".srt";
}

Status check_subtitles_flag(Options& opts) {
    if (opts.subtitles_file.empty()) {
        // A stream has no folder for subtitles to lie beside: without -s it has none, and the
        // renderer is told of none (Kodi would otherwise fetch "/.srt" and fail on it).
        if (!opts.media_file.empty()) {
            opts.subtitles_file = default_subtitles(opts.media_file);
            opts.subtitles_found = true;
        }
        return {};
    }
    StatFault fault = StatFault::None;
    if (auto st = stat_path(opts.subtitles_file, &fault); !st && fault == StatFault::NotExist) {
        return fail_wrap("checkSflags error", st.error());
    }
    return {};
}

Status list_renderers(const CommandLine& cl, std::ostream& out, const ServiceLoader& load) {
    if (cl.given > 1) {
        return fail("cant combine -l with other flags");
    }
    auto found = load(1);
    if (!found) {
        return fail("failed to list devices");
    }
    // Built whole first, so a failure never leaves half a listing behind.
    std::string text = "\n";
    int n = 0;
    // Two renderers of one name are two entries, told apart by their URL lines.
    for (const auto& r : *found) {
        ++n;
        // The label markers stay empty: the listing carries no colour or escape sequences.
        const std::string mark;
        text += mark + "Device " + std::to_string(n) + mark + "\n";
        text += mark + "--------" + mark + "\n";
        // Both come from the renderer: shown as text, never as terminal controls.
        text += mark + "Model:" + mark + " " + printable_text(r.name) + "\n";
        text += mark + "URL:" + mark + "   " + printable_text(r.location) + "\n";
        text += "\n";
    }
    out << text;
    out.flush();
    return {};
}

Status check_slide_flag(const Options& opts) {
    if (opts.slide_seconds.empty()) {
        return {};
    }
    auto n = whole_number<int>(opts.slide_seconds);
    if (!n || *n < 1 || *n > 86400) {
        return fail("invalid -slide value: " + opts.slide_seconds);
    }
    return {};
}

std::chrono::seconds slide_time_of(const Options& opts) {
    auto n = whole_number<int>(opts.slide_seconds);
    return n ? std::chrono::seconds(*n) : std::chrono::seconds(5);
}

Result<FlagResults> process_flags(Options& opts, const CommandLine& cl, const ServiceLoader& load) {
    check_version_flag(opts, cl);

    FlagResults res;
    if (wants_desktop(opts)) {
        res.gui = true;
        return res;
    }

    // The renderer check and the listing both need the renderers: the one search serves both,
    // so -l without -t looks once, not twice.
    std::optional<Result<devices::RendererList>> searched;
    const ServiceLoader search_once = [&](int delay_seconds) -> Result<devices::RendererList> {
        if (!searched) {
            searched = load(delay_seconds);
        }
        return *searched;
    };

    auto checks = [&]() -> Status {
        if (auto st = check_transcode_flag(opts, res); !st) {
            return st;
        }
        if (auto st = check_target_flag(opts, res, search_once); !st) {
            return st;
        }
        auto listed = check_list_flag(opts, cl, search_once);
        if (!listed) {
            return fail(listed.error());
        }
        if (*listed) {
            res.exit = true;
            return {};
        }
        if (auto st = check_media_flag(opts); !st) {
            return st;
        }
        if (auto st = check_slide_flag(opts); !st) {
            return st;
        }
        return check_subtitles_flag(opts);
    };
    if (auto st = checks(); !st) {
        return fail_wrap("checkflags error", st.error());
    }
    return res;
}

}  // namespace velza::cmd
