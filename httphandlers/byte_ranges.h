#pragma once
// Range requests (RFC 7233): the byte ranges of a Range header against the size of the content,
// and the boundary of a multipart/byteranges answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velza::httphandlers {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // "bytes <first>-<last>/<size>", the Content-Range of this range.
    [[nodiscard]] std::string content_range(std::uint64_t size) const;
};

// Invalid: the header is malformed (416 "invalid range"); NoOverlap: no range selects a byte of
// the content (416 "invalid range: failed to overlap").
enum class RangeFault { None, Invalid, NoOverlap };

// A Range of more parts than this is answered as if there were none, with the whole content (as
// nginx's max_ranges does): thousands of one-byte parts would make an answer many times the
// size of the content.
inline constexpr std::size_t kMaxRanges = 64;

// Fills `out` with the ranges of a Range header value ("" for none) clipped to `size`, in the
// order given; ranges past the end are dropped. Over kMaxRanges parts: no fault and no range.
[[nodiscard]] RangeFault parse_range(std::string_view s, std::uint64_t size,
                                     std::vector<ByteRange>& out);

// A fresh boundary for a multipart/byteranges answer: 60 random hex digits. Any thread.
[[nodiscard]] std::string random_boundary();

}  // namespace velza::httphandlers
