// Fuzz target: the option parser with an arbitrary argument vector (NUL-separated arguments),
// registered with the program's own options.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    // Runs one step past the last byte so that the final argument, which no NUL closes, is stored
    // too: "-l", NUL, "x" gives "-l" and "x", and a trailing NUL gives an empty last argument.
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size() || in[i] == '\0') {
            args.push_back(in.substr(start, i - start));
            start = i + 1;
        }
    }
    // The loop has stored one empty argument even for empty input; dropping it is the one way to
    // reach the parser with no arguments.
    if (size == 0) {
        args.clear();
    }
    // Local, so no value carries over from one input to the next and a failing input can be
    // replayed alone.
    std::string v, u, s, t;
    bool tc = false, l = false, version = false;
    // The usage check below searches for this name, so change both together.
    velza::OptionSet set("velza");
    set.add_text("v", &v, "Local path to the video/audio file. (Triggers the CLI mode)");
    set.add_text("u", &u, "HTTP URL to the media file. (Triggers the CLI mode)");
    set.add_text("s", &s, "Local path to the subtitles file.");
    set.add_text("t", &t, "Cast to a specific UPnP/DLNA Media Renderer URL.");
    set.add_bool("tc", &tc, "Use ffmpeg to transcode input video file.");
    set.add_bool("l", &l, "List all available UPnP/DLNA Media Renderer models and URLs.");
    set.add_bool("version", &version, "Print version.");
    std::ostringstream err;
    auto outcome = set.parse(args, err);
    // Success must leave err empty, and neither the leftover arguments nor the given options may
    // outnumber the arguments.
    if (outcome == velza::OptionSet::Outcome::Ok) {
        if (!err.str().empty() || set.rest().size() > args.size() ||
            set.given().size() > args.size()) {
            __builtin_trap();
        }
        for (const auto& name : set.given()) {
            if (name != "v" && name != "u" && name != "s" && name != "t" && name != "tc" &&
                name != "l" && name != "version") {
                __builtin_trap();  // only registered options can have been given
            }
        }
    } else if (err.str().find("Usage of velza:") == std::string::npos) {
        __builtin_trap();  // a fault or a help request always shows the listing
    }
    return 0;
}
