#pragma once
// The command-line options and the outcome of their validation.

#include <string>

namespace velza::cmd {

// Process-wide option values (all defaults empty / false).
struct Options {
    std::string v;   // local media file
    std::string u;   // media URL
    std::string s;   // subtitles file
    std::string t;   // renderer description URL
    bool tc = false;       // transcode with ffmpeg
    bool l = false;        // list renderers
    bool version = false;  // print the version
};

struct FlagResults {
    std::string dmrURL;
    bool exit = false;
    bool gui = false;
};

}  // namespace velza::cmd
