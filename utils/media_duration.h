#pragma once
// The length of a local media file, as ffprobe reads it from the container. A transcoded stream
// carries no length a renderer could report, so a transcoded cast takes it from the source file
// to show the total time and to keep seeks inside the media.

#include <chrono>
#include <optional>
#include <string>

namespace velza::utils {

// Whole seconds (the fraction dropped); nullopt when ffprobe is missing, fails, takes longer than
// a few seconds, or reports no believable length (none, zero, negative, past ten thousand hours).
// path is an absolute file path, or an http:// or https:// URL.
[[nodiscard]] std::optional<std::chrono::seconds> media_duration(const std::string& path);

// The parse half: ffprobe's "format=duration" value ("65.432000\n").
[[nodiscard]] std::optional<std::chrono::seconds> duration_from_probe(const std::string& text);

}  // namespace velza::utils
