#pragma once
// Range-capable content serving with conditional requests (HTTP/1.1 ranges and conditional
// requests, RFC 7233 and RFC 7232), as mainstream servers answer a named resource: Last-Modified,
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range, single ranges (206),
// several ranges (multipart/byteranges), 416 for ranges that cannot be satisfied. The Content-Type
// is the one the caller set on the answer: the media route sets the type the cast record holds
// (sniffed from the media's first bytes when the cast was prepared), the subtitles route its own.
// Only an answer that comes without one gets a type from the name's extension or, failing that,
// from the first bytes of the content. Files are sent from the open descriptor, never read into
// memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httphandlers/http_date.h"
#include "httphandlers/http_server.h"
#include "utils/media_types.h"

namespace velza::httphandlers {

// Serves an open regular file of `size` bytes; the answer takes the descriptor over (it is
// closed when the answer is done, whatever happens).
void serve_content_file(const Request& req, Response& w, std::string_view name, ModTime modtime,
                        int fd, std::uint64_t size);

// Serves bytes in memory that `keep` holds alive.
void serve_content_memory(const Request& req, Response& w, std::string_view name, ModTime modtime,
                          std::shared_ptr<const void> keep, const char* data, std::size_t len);

// The media type knowledge (extension table, content sniffing) lives in utils/media_types.h;
// these names stay for the serving code that asks for them here.
using utils::detect_content_type;
using utils::type_by_extension;

}  // namespace velza::httphandlers
