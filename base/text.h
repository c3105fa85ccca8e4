#pragma once
// Small text helpers that several units of the platform layer need.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace velza {

// ASCII case-insensitive equality, as header names and encoding names are compared.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
// The system's text for an errno value with a lower-case first letter, as error chains show it
// ("connection refused", "no such file or directory"); a first word that is an acronym keeps its
// capitals ("RFS specific error").
[[nodiscard]] std::string errno_reason(int err);
// The same rule for any system message (getaddrinfo's, for instance).
[[nodiscard]] std::string lower_first_letter(std::string text);

// The sets of white space the formats we read trim.
inline constexpr std::string_view kHttpWhiteSpace = " \t";       // HTTP's optional white space
inline constexpr std::string_view kLineWhiteSpace = " \t\r\n";   // that, and line ends
inline constexpr std::string_view kCWhiteSpace = " \t\n\v\f\r";  // what isspace() counts

// `s` without the characters of `set` at both ends, at the front, or at the back.
[[nodiscard]] std::string_view trim(std::string_view s, std::string_view set);
[[nodiscard]] std::string_view trim_front(std::string_view s, std::string_view set);
[[nodiscard]] std::string_view trim_back(std::string_view s, std::string_view set);
// The text of a line of an HTTP or SSDP head: HTTP white space off the front, that and line ends
// off the back (a stray carriage return at the front stays, as it is no white space there).
[[nodiscard]] std::string_view trim_header_text(std::string_view s);
// The value of a hexadecimal digit (either case), -1 for any other character.
[[nodiscard]] int hex_value(char c);
// `s` as a whole decimal number of type T, nullopt for empty text, any other character, or a value
// T cannot hold. A leading '-' is taken only by a signed T, as std::from_chars takes it; no '+',
// no white space: callers trim and strip what their format allows first.
template <std::integral T>
[[nodiscard]] std::optional<T> whole_number(std::string_view s) {
    T n{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return n;
}
// Offset of the first byte that is not valid UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included), npos for valid UTF-8.
[[nodiscard]] std::size_t invalid_utf8_at(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// Text from the network made safe to show on a terminal or in a widget: every control character
// (C0, DEL and C1) and every byte that is not part of valid UTF-8 becomes U+FFFD, so that a
// renderer's name cannot move the cursor, clear the screen, retitle the window or forge lines.
[[nodiscard]] std::string printable_text(std::string_view text);

}  // namespace velza
