// The burn-in filters added to the transcoder's command.

#include "utils/burn_in.h"

#include <algorithm>

namespace velza::utils {

bool filter_safe_path(const std::string& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-';
    });
}

void add_burn_in(std::vector<std::string>& args, const BurnIn& burn, std::chrono::seconds start) {
    auto vf = std::find(args.begin(), args.end(), "-vf");
    std::string chain = "format=yuv420p";
    if (vf != args.end() && vf + 1 != args.end()) {
        chain = *(vf + 1);
        vf = args.erase(vf, vf + 2);
    } else {
        vf = std::find(args.begin(), args.end(), "-f");
    }
    if (burn.picture_stream >= 0) {
        // The picture track is made the video's size first: a DVB or DVD track is drawn for
        // 720x576 whatever the film's size.
        const std::string sub = "[0:" + std::to_string(burn.picture_stream) + "]";
        const std::string graph =
            sub + "[0:v:0]scale2ref[sub][vid];[vid][sub]overlay=eof_action=pass," + chain + "[out]";
        args.insert(vf, {"-filter_complex", graph, "-map", "[out]", "-map", "0:a:0?"});
        return;
    }
    if (!filter_safe_path(burn.subtitles_file)) {
        return;
    }
    std::string draw = "subtitles=filename=" + burn.subtitles_file;
    if (start > std::chrono::seconds::zero()) {
        const std::string s = std::to_string(start.count());
        draw = "setpts=PTS+" + s + "/TB," + draw + ",setpts=PTS-" + s + "/TB";
    }
    args.insert(vf, {"-vf", draw + "," + chain});
}

}  // namespace velza::utils
