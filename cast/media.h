#pragma once
// Media preparation for a session: from what the front end asked for to the value the media
// server serves, with the name the media URL is built from and the type the renderer is told.

#include <string>

#include "base/error.h"
#include "cast/request.h"
#include "httphandlers/media_server.h"

namespace velza::cast {

struct PreparedMedia {
    httphandlers::MediaValue value;
    std::string name;  // what the media URL is named after
    std::string type;
    bool seekable = false;
};

// A local file must be a regular file ("not a regular file: <path>" otherwise, so a FIFO or a
// device never blocks the start) that opens ("open <path>: <reason>"); its type comes from its
// first bytes. A URL is opened once to learn its type and whether it answers ranges (then the
// cast is seekable, unless transcoded), and the server opens it anew for every request of the
// renderer. An image from a URL is held whole, fetched a second time: renderers fetch an image
// more than once, and its first bytes are gone into the type.
[[nodiscard]] Result<PreparedMedia> prepare_media(MediaSource source, bool transcode);

}  // namespace velza::cast
