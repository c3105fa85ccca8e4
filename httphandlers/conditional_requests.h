#pragma once
// Conditional requests as mainstream servers answer a named resource without entity tags of
// its own: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range, in the
// order of RFC 7232 section 6.

#include <string>

#include "httphandlers/http_date.h"
#include "httphandlers/http_server.h"

namespace velza::httphandlers {

// Decides the preconditions for content modified at `mod`. True when they decide the answer
// (304 or 412, already written to `w`); false when the content is to be served, with `range`
// the Range header to honour ("" for the whole, also when If-Range does not match).
[[nodiscard]] bool check_preconditions(const Request& r, Response& w, const ModTime& mod,
                                       std::string& range);

}  // namespace velza::httphandlers
