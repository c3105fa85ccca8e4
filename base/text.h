#pragma once
// Small text helpers that several units of the platform layer need.

#include <string>
#include <string_view>

namespace velza {

// ASCII case-insensitive equality, as header names and encoding names are compared.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
// The system's text for an errno value with a lower-case first letter, as error chains show it
// ("connection refused", "no such file or directory").
[[nodiscard]] std::string errno_reason(int err);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// Text from the network made safe to show on a terminal or in a widget: every control character
// (C0, DEL and C1) and every byte that is not part of valid UTF-8 becomes U+FFFD, so that a
// renderer's name cannot move the cursor, clear the screen, retitle the window or forge lines.
[[nodiscard]] std::string printable_text(std::string_view text);

}  // namespace velza
