// Fuzz target: the Content-Range of a URL cast's source, read to learn the length of the media
// it announces (the source is any server the user names). Beyond "no crash": a length is given
// only for "bytes ..." with decimal digits after the last "/", and it is exactly their value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/require.h"
#include "utils/url_streamer.h"

using velza::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto total = velza::utils::content_range_total(in);
    if (!total) {
        return 0;
    }
    require(in.find("bytes ") != std::string_view::npos);
    // Header white space around the number is no part of it.
    const std::string_view digits = velza::trim_header_text(in.substr(in.rfind('/') + 1));
    require(!digits.empty());
    std::uint64_t n = 0;
    for (char c : digits) {
        require(c >= '0' && c <= '9');
        const auto d = static_cast<std::uint64_t>(c - '0');
        require(n <= (UINT64_MAX - d) / 10);
        n = n * 10 + d;
    }
    require(n == *total);
    return 0;
}
