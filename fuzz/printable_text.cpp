// Fuzz target: a renderer's text (a friendly name, a location) made safe to show. Whatever comes
// in, what goes out is valid UTF-8 without a single control character, and making it safe once
// more changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/require.h"

using velza::fuzz::require;

namespace {

// Walks valid UTF-8 and fails on a control character (C0, DEL, C1) or a broken sequence.
void require_printable(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
        require((b >> 3) != 0x1F && (b >> 6) != 0x2 && i + len <= s.size());
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            require((cb >> 6) == 0x2);
            c = (c << 6) | (cb & 0x3F);
        }
        require(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F));
        require(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
        i += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = velza::printable_text(in);
    require_printable(out);
    require(velza::printable_text(out) == out);
    return 0;
}
