// Validation of the command line in its fixed order, the renderer listing and the fatal path.

#include "cmd/velza/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"

namespace velza::cmd {

void fatal(const Error& err) {
    std::cout.flush();
    std::fprintf(stderr, "Encountered error(s): %s\n", err.message().c_str());
    std::fflush(stderr);
    // The fatal path may run on the server thread while the main thread and the timer threads
    // are still busy: ending without static destruction keeps them from tripping over torn-down
    // globals on the way out.
    std::fflush(stdout);
    std::_Exit(1);
}

void checkVerflag(const Options& opts, const CommandLine& cl) {
    // Only the bare first argument prints: "--version" or "-version=true" merely count as given.
    if (opts.version && !cl.args.empty() && cl.args.front() == "-version") {
        std::printf("Velza Version: %s\n", version_text());
        std::fflush(stdout);
        std::exit(0);
    }
}

bool checkGUI(const Options& opts) {
    return opts.v.empty() && opts.u.empty() && !opts.l;
}

Status checkTCflag(const Options& opts, FlagResults&) {
    if (!opts.tc) {
        return {};
    }
    if (auto path = find_executable("ffmpeg"); !path) {
        return fail_wrap("checkTCflag parse error", path.error());
    }
    return {};
}

Status checkTflag(const Options& opts, FlagResults& res, const ServiceLoader& load) {
    if (!opts.t.empty()) {
        if (auto u = parse_request_uri(opts.t); !u) {
            return fail_wrap("checkTflag parse error", u.error());
        }
        res.dmrURL = opts.t;
        return {};
    }
    auto found = load(1);
    if (!found) {
        return fail_wrap("checkTflag service loading error", found.error());
    }
    auto picked = devices::DevicePicker(*found, 1);
    if (!picked) {
        return fail_wrap("checkTflag device picker error", picked.error());
    }
    res.dmrURL = *picked;
    return {};
}

Result<bool> checkLflag(const Options& opts, const CommandLine& cl, const ServiceLoader& load) {
    if (!opts.l) {
        return false;
    }
    if (auto listed = listFlagFunction(cl, std::cout, load); !listed) {
        return fail_wrap("checkLflag error", listed.error());
    }
    return true;
}

Status checkVflag(const Options& opts) {
    if (opts.l) {
        return {};
    }
    auto exists = [](const std::string& path) -> Status {
        StatFault fault = StatFault::None;
        if (auto st = stat_path(path, &fault); !st && fault == StatFault::NotExist) {
            return fail_wrap("checkVflags error", st.error());
        }
        return {};
    };
    if (opts.u.empty()) {
        if (auto st = exists(opts.v); !st) {
            return st;
        }
    }
    // A file missing from the queue is better told now than after the films before it.
    for (const auto& next : opts.queue) {
        if (auto st = exists(next); !st) {
            return st;
        }
    }
    return {};
}

std::string defaultSubtitles(const std::string& media) {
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

Status checkSflag(Options& opts) {
    if (opts.s.empty()) {
        opts.s = defaultSubtitles(opts.v);
        return {};
    }
    StatFault fault = StatFault::None;
    if (auto st = stat_path(opts.s, &fault); !st && fault == StatFault::NotExist) {
        return fail_wrap("checkSflags error", st.error());
    }
    return {};
}

Status listFlagFunction(const CommandLine& cl, std::ostream& out, const ServiceLoader& load) {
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
    for (const auto& [name, url] : *found) {
        ++n;
        // The label markers stay empty: the listing carries no colour or escape sequences.
        const std::string mark;
        text += mark + "Device " + std::to_string(n) + mark + "\n";
        text += mark + "--------" + mark + "\n";
        // Both come from the renderer: shown as text, never as terminal controls.
        text += mark + "Model:" + mark + " " + printable_text(name) + "\n";
        text += mark + "URL:" + mark + "   " + printable_text(url) + "\n";
        text += "\n";
    }
    out << text;
    out.flush();
    return {};
}

Result<FlagResults> processflags(Options& opts, const CommandLine& cl, const ServiceLoader& load) {
    checkVerflag(opts, cl);

    FlagResults res;
    if (checkGUI(opts)) {
        res.gui = true;
        return res;
    }

    auto checks = [&]() -> Status {
        if (auto st = checkTCflag(opts, res); !st) {
            return st;
        }
        if (auto st = checkTflag(opts, res, load); !st) {
            return st;
        }
        auto listed = checkLflag(opts, cl, load);
        if (!listed) {
            return fail(listed.error());
        }
        if (*listed) {
            res.exit = true;
            return {};
        }
        if (auto st = checkVflag(opts); !st) {
            return st;
        }
        return checkSflag(opts);
    };
    if (auto st = checks(); !st) {
        return fail_wrap("checkflags error", st.error());
    }
    return res;
}

}  // namespace velza::cmd
