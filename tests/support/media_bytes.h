#pragma once
// Media files as the type sniffer sees them, for the tests that serve or announce a file without
// playing it: a few bytes say what the file is, and a body that short is easy to compare.

#include <string>

namespace velza::testing {

// An MP4's ftyp box (brand mp42) and a few bytes of "movie": sniffed as video/mp4.
inline const std::string kMp4 = std::string(
                                    "\0\0\0\x18"
                                    "ftypmp42\0\0\0\0mp42isom",
                                    24) +
                                "movie bytes";

}  // namespace velza::testing
