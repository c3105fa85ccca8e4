/*
 * Makes small H.264/AAC test files by running ffmpeg and counts the ffmpeg processes left under
 * this one. One maker runs a shell line for each call; the other spawns ffmpeg directly, once per
 * process, and hands out the same path from then on. The count comes from /proc, so it sees
 * children however they were started.
 */
#include "tests/support/media_clip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "tests/support/http_fixture.h"
#include "tests/support/tmux_screen.h"

namespace velza::testing {

bool make_clip(const std::string& path, int seconds) {
    const std::string d = std::to_string(seconds);
    return shell("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" + d +
                 ":size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=" + d +
                 " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest " +
                 shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

}  // namespace velza::testing

namespace velza::reliability {

const std::string& test_clip() {
    // Must stand before path: its initialiser writes into this folder.
    static const testing::TempDir dir;  // removed when the process exits
    // The initialiser runs once, so a failure is remembered too: later calls return "" without a
    // retry or a second test failure.
    static const std::string path = [] {
        const std::string p = dir.path() + "/clip.mp4";
        auto ffmpeg = find_executable("ffmpeg");
        if (!ffmpeg) {
            ADD_FAILURE() << "ffmpeg is needed for these tests";
            return std::string();
        }
        auto child = ChildProcess::spawn(
            *ffmpeg,
            {"ffmpeg",     "-y",       "-loglevel", "error",
             "-f",         "lavfi",    "-i",        "testsrc=duration=3:size=320x240:rate=25",
             "-f",         "lavfi",    "-i",        "sine=frequency=440:duration=3",
             "-c:v",       "libx264",  "-preset",   "ultrafast",
             "-c:a",       "aac",      "-shortest", "-movflags",
             "+faststart", "file:" + p},
            std::nullopt, std::nullopt);
        if (!child || (*child)->wait() != 0) {
            ADD_FAILURE() << "ffmpeg could not make the clip";
            return std::string();
        }
        return p;
    }();
    return path;
}

int ffmpeg_children() {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        // A process may end between the listing and this read, and entries that are not processes
        // have no such line; both are skipped.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        // The name may itself hold spaces or parentheses, hence the last ')' and the first '('.
        // With "42 (ffmpeg) Z 17", open is 3 and close is 10, the name is the 6 characters from 4,
        // and the rest starts at "Z 17".
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && line.substr(open + 1, close - open - 1) == "ffmpeg") {
            ++n;
        }
    }
    return n;
}

}  // namespace velza::reliability
