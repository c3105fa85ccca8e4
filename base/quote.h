#pragma once
// Double-quoted text with escapes, the form error messages use to show an input exactly:
// `parse "a b": ...`, `invalid boolean value "maybe" ...`. Printable characters (valid UTF-8
// included) stay; quotes and backslashes are escaped; control bytes and invalid UTF-8 become
// \n, \t, ..., \xNN or \uNNNN.

#include <string>
#include <string_view>

namespace velza {

[[nodiscard]] std::string quote(std::string_view s);

}  // namespace velza
