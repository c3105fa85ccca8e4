/*
 * Makes short synthetic media by running ffmpeg on its generated lavfi sources, and counts the
 * ffmpeg processes left under the test. The two makers in the testing namespace build a shell
 * command line and report only whether it exited with 0. test_clip starts ffmpeg directly and
 * keeps one file for the life of the process. The count shares no state with them: it reads /proc
 * afresh on each call.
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
    // The "file:" prefix is what makes odd names harmless: "-a:b.mp4" becomes "file:-a:b.mp4",
    // which neither starts with a dash nor has "-a" as its protocol. -nostdin keeps ffmpeg off the
    // test run's terminal.
    return shell("ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" + d +
                 ":size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=" + d +
                 " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest " +
                 shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

bool make_coded_clip(const std::string& path, ClipKind kind, int seconds) {
    const std::string d = std::to_string(seconds);
    const std::string video = "-f lavfi -i testsrc=duration=" + d + ":size=320x240:rate=25 ";
    const std::string audio = "-f lavfi -i sine=frequency=440:duration=" + d + " ";
    // At 25 frames a second, 50 frames are 2 s, so a 5-second clip has key frames at 0, 2 and 4 s
    // at the latest.
    const std::string gop = " -g 50 ";
    std::string args;
    switch (kind) {
        case ClipKind::H264Aac:
            args = video + audio + "-c:v libx264 -pix_fmt yuv420p -preset ultrafast" + gop +
                   "-c:a aac";
            break;
        case ClipKind::H264Dts:
            // ffmpeg counts its dca encoder as experimental and refuses it without -strict -2; -ac
            // 6 spreads the mono tone over 5.1 channels.
            args = video + audio + "-c:v libx264 -pix_fmt yuv420p -preset ultrafast" + gop +
                   "-c:a dca -strict -2 -ac 6";
            break;
        case ClipKind::H264High444:
            args = video + audio + "-c:v libx264 -pix_fmt yuv444p -preset ultrafast" + gop +
                   "-c:a aac";
            break;
        case ClipKind::HevcAac:
            args = video + audio +
                   "-c:v libx265 -pix_fmt yuv420p -preset ultrafast -x265-params log-level=error" +
                   gop + "-c:a aac";
            break;
        case ClipKind::Vp9Opus:
            args = video + audio +
                   "-c:v libvpx-vp9 -pix_fmt yuv420p -deadline realtime -cpu-used 8" + gop +
                   "-c:a libopus";
            break;
        case ClipKind::Flac:
            args = audio + "-c:a flac";
            break;
        case ClipKind::Opus:
            args = audio + "-c:a libopus";
            break;
        case ClipKind::Wav:
            args = audio + "-c:a pcm_s16le";
            break;
    }
    // No output format is given, so ffmpeg picks the container from the extension of the path: the
    // caller has to pair it with the kind.
    return shell("ffmpeg -loglevel error -nostdin -y " + args + " -shortest " +
                 shell_quote("file:" + path) + " 2>&1")
               .status == 0;
}

}  // namespace velza::testing

namespace velza::reliability {

const std::string& test_clip() {
    static const testing::TempDir dir;  // removed when the process exits
    // Runs on the first call only, and its result is kept even when it is "": later calls neither
    // try ffmpeg again nor add another failure.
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
    // With an error code nothing throws: a failed open or increment gives the end iterator, and
    // the count stops there.
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        // Entries that are no process, and processes gone since the listing, give no line here.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        // The name may itself hold spaces or parentheses, so it runs from the first '(' to the
        // last ')'. In "812 (ffmpeg) Z 800" these are at 4 and 11: the name is the 6 characters
        // from 5, and the fields from 13 on read as state Z and parent 800.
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
