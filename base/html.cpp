// HTML character-reference unescaping as browsers read text content: named references from the
// standard's full table (legacy names also without ";", and as the longest legacy prefix of a
// longer word), decimal and hexadecimal references with the Windows-1252 remapping of
// 0x80-0x9F, and U+FFFD for references to no character.

#include "base/html.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace velza {

namespace {

struct Entity {
    std::string_view name;
    std::string_view text;
};

constexpr Entity kEntities[] = {
#include "base/html_entities.inc"
};

// The longest legacy name without ";" in the table ("frac34", "middot").
constexpr std::size_t kLongestWithoutSemicolon = 6;

// What 0x80-0x9F mean in references: the Windows-1252 characters, as the standard says.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const Entity* lookup(std::string_view name) {
    const auto* end = std::end(kEntities);
    const auto* it =
        std::lower_bound(std::begin(kEntities), end, name,
                         [](const Entity& e, std::string_view n) { return e.name < n; });
    if (it != end && it->name == name) {
        return it;
    }
    return nullptr;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads one reference at s[0] == '&'; appends its text to out and gives the bytes consumed.
std::size_t unescape_one(std::string_view s, std::string& out) {
    if (s.size() <= 1) {
        out += '&';
        return 1;
    }
    std::size_t i = 1;
    if (s[1] == '#') {
        if (s.size() <= 3) {  // at least "&#" and one more character and a digit
            out += '&';
            return 1;
        }
        ++i;
        bool hex = false;
        if (s[i] == 'x' || s[i] == 'X') {
            hex = true;
            ++i;
        }
        std::uint32_t x = 0;
        const std::size_t digits_from = i;
        while (i < s.size()) {
            const char c = s[i];
            int d = -1;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            }
            if (d < 0) {
                break;
            }
            // Saturate: a reference past the last code point means no character at all.
            x = x > 0x10FFFF ? x : x * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            ++i;
        }
        if (i == digits_from) {
            out += '&';
            return 1;
        }
        if (i < s.size() && s[i] == ';') {
            ++i;
        }
        char32_t c = x;
        if (x >= 0x80 && x <= 0x9F) {
            c = kWindows1252[x - 0x80];
        } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
        return i;
    }
    while (i < s.size() && is_alnum(s[i])) {
        ++i;
    }
    if (i < s.size() && s[i] == ';') {
        ++i;
    }
    const std::string_view name = s.substr(1, i - 1);
    if (!name.empty()) {
        if (const Entity* e = lookup(name)) {
            out += e->text;
            return i;
        }
        // "&notit;" reads as "¬it;": the longest legacy name that starts the word.
        const std::size_t max_len = std::min(name.size() - 1, kLongestWithoutSemicolon);
        for (std::size_t j = max_len; j > 1; --j) {
            if (const Entity* e = lookup(name.substr(0, j))) {
                out += e->text;
                return j + 1;
            }
        }
    }
    out.append(s.substr(0, i));
    return i;
}

}  // namespace

std::string html_unescape(std::string_view s) {
    if (s.find('&') == std::string_view::npos) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        i = amp + unescape_one(s.substr(amp), out);
    }
    return out;
}

}  // namespace velza
