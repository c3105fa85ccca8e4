#pragma once
// A short H.264/AAC clip made with ffmpeg for the run (never downloaded), shared by the tests
// that need real media for the transcoder.

#include <string>

namespace velza::reliability {

// The path of a 3-second 320x240 MP4 made once per process in a temporary folder; "" (with a
// test failure) when ffmpeg cannot make it.
[[nodiscard]] const std::string& test_clip();

// Child processes of this process whose program name is ffmpeg, zombies included (a child
// that nobody reaps is a leak too).
[[nodiscard]] int ffmpeg_children();

}  // namespace velza::reliability
