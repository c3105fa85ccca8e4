#pragma once
// Range-capable content serving with conditional requests (HTTP/1.1 ranges and conditional
// requests, RFC 7233 and RFC 7232), as mainstream servers answer a named resource: Last-Modified,
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range, single ranges (206),
// several ranges (multipart/byteranges), 416 for ranges that cannot be satisfied, and a
// Content-Type from the name's extension or, failing that, from the first bytes of the content.
// Files are sent from the open descriptor, never read into memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httphandlers/http_server.h"

namespace velza::httphandlers {

// A modification time; nullopt is the zero time (unknown), which, like the Unix epoch, is never
// announced or compared.
using ModTime = std::optional<std::chrono::system_clock::time_point>;

// Serves an open regular file of `size` bytes; the answer takes the descriptor over (it is
// closed when the answer is done, whatever happens).
void serve_content_file(const Request& req, Response& w, std::string_view name, ModTime modtime,
                        int fd, std::uint64_t size);

// Serves bytes in memory that `keep` holds alive.
void serve_content_memory(const Request& req, Response& w, std::string_view name, ModTime modtime,
                          std::shared_ptr<const void> keep, const char* data, std::size_t len);

// "Sun, 19 Jun 2022 10:00:00 GMT" (the time in UTC, whatever the locale).
[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point t);
// Parses the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view s);

// The type registered for an extension such as ".srt" (built-in types, then the system's
// mime.types); "" when none. Text types carry "; charset=utf-8".
[[nodiscard]] std::string type_by_extension(std::string_view ext);
// The type of content from at most its first 512 bytes, by the WHATWG sniffing rules;
// "application/octet-stream" when nothing fits.
[[nodiscard]] std::string detect_content_type(std::string_view data);

}  // namespace velza::httphandlers
