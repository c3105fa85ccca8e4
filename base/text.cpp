/*
 * Works on text byte by byte: folds ASCII letters, trims by character set, reads hex digits, and
 * checks, writes and cleans UTF-8. Nothing is kept between calls. The trimmers hand back views
 * into the caller's text, so that text must outlive them. The UTF-8 checker and the cleaner accept
 * the same sequences, but the first stops at a bad one while the second replaces it and reads on.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace velza {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Not the C library's tolower: it asks the locale for every byte, and the header lookups of
    // every request made it show in the media server's profile.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal bytes skip the folding; bytes outside A-Z fold to themselves, so non-ASCII text
        // must match exactly. The size test above keeps b[i] in range.
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string lower_first_letter(std::string text) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // A capital in second place marks an acronym: "RFS" stays, while a lone "A" or the "I" of "I/O
    // error" is lowered.
    if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string errno_reason(int err) {
    return lower_first_letter(std::strerror(err));
}

std::string_view trim_front(std::string_view s, std::string_view set) {
    const auto first = s.find_first_not_of(set);
    // Text made up wholly of `set`, or empty, gives npos, which substr would answer with an
    // exception.
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_back(std::string_view s, std::string_view set) {
    const auto last = s.find_last_not_of(set);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view set) {
    return trim_back(trim_front(s, set), set);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string_view trim_header_text(std::string_view s) {
    return trim_back(trim_front(s, kHttpWhiteSpace), kLineWhiteSpace);
}

std::size_t invalid_utf8_at(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        // The lead byte sets the length n, the first payload bits and min, the smallest value that
        // needs n bytes. C0 AF decodes to 0x2F, below min 0x80, so this overlong slash is reported
        // at the offset of C0.
        std::uint32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return i;
        }
        // A sequence cut off by the end is reported at its lead byte; the test also keeps s[i + k]
        // in range.
        if (i + n > s.size()) {
            return i;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return i;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return i;
        }
        i += n;
    }
    return std::string_view::npos;
}

// The value's size picks one to four bytes: U+20AC is written as E2 82 AC. The value is not
// checked, so the caller passes a real code point, no surrogate and nothing past U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string printable_text(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                out += kReplacement;
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        // A stray continuation byte or a lead of F8 and up gets length 0, and so counts as broken.
        const std::size_t len = (b >> 5) == 0x6    ? 2
                                : (b >> 4) == 0xE  ? 3
                                : (b >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            valid = (cb >> 6) == 0x2;
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= kMin[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!valid) {
            // One byte at a time, so that what follows a broken sequence is still read.
            out += kReplacement;
            ++i;
            continue;
        }
        // C1 controls are valid two-byte UTF-8 (C2 80 to C2 9F), so they need a test of their own;
        // the pair becomes one U+FFFD.
        if (c >= 0x80 && c <= 0x9F) {
            out += kReplacement;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace velza
