#pragma once
// HTTP dates: the one form we send ("Sun, 19 Jun 2022 10:00:00 GMT") and the three forms we read
// (IMF-fixdate, RFC 850, asctime), and the modification times that conditional requests compare
// at whole seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velza::httphandlers {

// A modification time; nullopt is the zero time (unknown), which, like the Unix epoch, is never
// announced or compared.
using ModTime = std::optional<std::chrono::system_clock::time_point>;

// Whether the time is unknown: absent, or the Unix epoch itself.
[[nodiscard]] bool is_zero_time(const ModTime& t);
// Whole seconds since the Unix epoch, rounded down: HTTP dates carry no finer part.
[[nodiscard]] std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// "Sun, 19 Jun 2022 10:00:00 GMT" (the time in UTC, whatever the locale).
[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point t);
// Parses the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view s);

}  // namespace velza::httphandlers
