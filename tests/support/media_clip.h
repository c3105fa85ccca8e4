#pragma once
// Short H.264/AAC clips made with ffmpeg for the run (never downloaded), for the tests that need
// real media: for the transcoder, for a real renderer, for the durations read from files.

#include <string>

namespace velza::testing {

// Makes `seconds` of a test pattern (320x240 at 25 frames a second) with a 440 Hz tone at `path`,
// H.264/AAC in the container its name says; false when ffmpeg failed. Any name will do: it is
// never taken for an option or a protocol.
[[nodiscard]] bool make_clip(const std::string& path, int seconds);

// Clips of the kinds a transcoded cast tells apart, 320x240 with a key frame every 2 s, made with
// the ffmpeg encoders of the machine: H.264/AAC and H.264/DTS 5.1 in Matroska, H.264 High 4:4:4
// (which televisions do not take) with AAC in MP4, HEVC/AAC in MP4, VP9/Opus in WebM, and the
// audio files FLAC, Opus and WAV.
enum class ClipKind { H264Aac, H264Dts, H264High444, HevcAac, Vp9Opus, Flac, Opus, Wav };
[[nodiscard]] bool make_coded_clip(const std::string& path, ClipKind kind, int seconds);

}  // namespace velza::testing

namespace velza::reliability {

// The path of a 3-second 320x240 MP4 made once per process in a temporary folder; "" (with a
// test failure) when ffmpeg cannot make it.
[[nodiscard]] const std::string& test_clip();

// Child processes of this process whose program name is ffmpeg, zombies included (a child
// that nobody reaps is a leak too).
[[nodiscard]] int ffmpeg_children();

}  // namespace velza::reliability
