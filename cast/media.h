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
// first bytes. A URL is opened twice, because the first bytes cannot be put back into a live
// stream: once to learn the type, once to serve. An image from a URL is held whole: renderers
// fetch an image more than once and a one-shot stream would answer the second fetch with nothing.
[[nodiscard]] Result<PreparedMedia> prepare_media(MediaSource source, bool transcode);

}  // namespace velza::cast
