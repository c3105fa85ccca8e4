#pragma once
// Remote media streams: opens a media URL for reading when the user casts a stream instead of a
// file. The body is pulled as the reader asks for it, so a live or endless stream costs only a
// small buffer, and closing it ends the transfer at once.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace velza::utils {

// GET url (redirects followed, at most ten; no overall time-out) and give the open body, none of
// it read yet. A status of 400 or more is the plain error "streamURL bad status code: <status
// line>". The caller owns the stream and closes it.
[[nodiscard]] Result<std::unique_ptr<ByteStream>> open_url_stream(const std::string& url);

}  // namespace velza::utils
