// Quoting of texts for error messages.

#include "base/quote.h"

#include <cstdint>
#include <cstdio>

namespace velza {

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // Smallest code point that needs this many bytes; a longer encoding of a smaller one is
    // refused below, as with the bytes C0 80, which decode to 0.
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte (80 to BF) or F8 and above cannot begin a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below within
    // s.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Besides overlong forms, surrogates and values beyond the Unicode range are refused, though
    // their bytes are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_seq(s, i, cp);
        if (n == 0) {
            // Only the one bad byte is escaped and decoding starts again at the next, so E2
            // followed by "A" gives \xe2A. The cast keeps a negative char from printing as a wide
            // number.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = s[i];
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    // Control bytes without a short escape end up here, for example 0x1B as \x1b.
                    if (cp < 0x20 || cp == 0x7F) {
                        std::snprintf(buf, sizeof buf, "\\x%02x", cp);
                        out += buf;
                    } else {
                        out += c;
                    }
            }
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF ||
                   (cp >= 0x2028 && cp <= 0x2029) || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
            // Invisible or line-breaking characters would hide what the input really was.
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            // Other multi-byte characters are copied whole, byte for byte.
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace velza
