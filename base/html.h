#pragma once
// HTML character-reference unescaping with the full table of named references of the HTML
// standard (with and without the trailing ";" where the standard allows it), decimal and
// hexadecimal references; invalid code points become U+FFFD as browsers do.

#include <string>
#include <string_view>

namespace velza {

[[nodiscard]] std::string html_unescape(std::string_view s);

}  // namespace velza
