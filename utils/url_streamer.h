#pragma once
// Remote media streams: opens a media URL for reading when the user casts a stream instead of a
// file. The body is pulled as the reader asks for it, so a live or endless stream costs only a
// small buffer, and closing it ends the transfer at once.
//
// A cast of a URL learns once, when it starts, what the source is (probe_url_stream), and then
// opens the source anew for every request of the renderer (open_url_source), passing its Range
// on, so that a renderer that asks several times, or asks for a part, gets what it asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "base/stream.h"

namespace velza::utils {

// GET url (redirects followed, at most ten; no overall time-out) and give the open body, none of
// it read yet. A status of 400 or more is the plain error "streamURL bad status code: <status
// line>". The caller owns the stream and closes it.
[[nodiscard]] Result<std::unique_ptr<ByteStream>> open_url_stream(const std::string& url);

// What the first look at a source found.
struct UrlProbe {
    std::unique_ptr<ByteStream> body;  // from the first byte on, none of it read yet
    std::string final_url;             // where the redirects ended: later requests go there
    bool ranges = false;               // the source answers byte ranges
    std::optional<std::uint64_t> length;
};

// open_url_stream with "Range: bytes=0-": a source that answers ranges says so with a 206 and a
// Content-Range that names the whole length, or with "Accept-Ranges: bytes" and a
// Content-Length; one that ignores the Range answers the whole body as usual. Same errors.
[[nodiscard]] Result<UrlProbe> probe_url_stream(const std::string& url);

// The source opened again for one request of a renderer: method GET or HEAD, the renderer's
// Range header passed on when given. The renderer decides when we ask, so this is bounded where
// open_url_stream is not: redirects stay on the source's host (at most ten), the connection must
// come within 10 s and the source may stay silent for at most 30 s. Any status is given back
// (the caller maps it); errors are the transport's ("Get \"<url>\": ...").
[[nodiscard]] Result<std::unique_ptr<HttpBodyStream>> open_url_source(
    const std::string& url, const std::string& method, const std::optional<std::string>& range);

// The Content-Length of an answer, when it has one that is a plain decimal number.
[[nodiscard]] std::optional<std::uint64_t> content_length_of(const HeaderList& headers);

// The total length in a Content-Range value ("bytes 0-99/1000" gives 1000); nullopt for "*" or
// anything malformed.
[[nodiscard]] std::optional<std::uint64_t> content_range_total(std::string_view value);

}  // namespace velza::utils
