#pragma once
// URL-safe names: the last path segment under which a media or subtitles file is served.

#include <string>

namespace velza::utils {

// The last "/"-separated element of name ("." for an empty name, "/" for slashes only),
// query-escaped, with blanks as "%20". A backslash is no separator.
[[nodiscard]] std::string url_path_escape(const std::string& name);

}  // namespace velza::utils
