#pragma once
// File-name rules of the media and subtitle choice: the extension as the chooser sees it (the
// last dot of the last path element, compared with case), the subtitle file that lies beside a
// media file, and the media file that follows the current one in its folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velza::gui {

// From the last dot of the last path element (slash or backslash) to the end; empty when the
// element has no dot.
[[nodiscard]] std::string file_extension(std::string_view path);
// The path without its extension, then ".srt".
[[nodiscard]] std::string subs_candidate(std::string_view path);
// The last element of a slash-separated path.
[[nodiscard]] std::string base_name(std::string_view path);
// The folder of a path ("." when it has none).
[[nodiscard]] std::string dir_name(std::string_view path);
// Folder and name joined by one slash.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The media entry to choose after `current` among the folder's entries (sorted by name): the
// next media entry, or the first one when `current` is the last. Nothing when `current` is not a
// media entry of the folder. An entry counts as media when the extension of folder/name equals
// one of `formats` exactly.
[[nodiscard]] std::optional<std::string> next_media_name(const std::vector<std::string>& entries,
                                                         std::string_view folder,
                                                         std::string_view current,
                                                         const std::vector<std::string>& formats);

}  // namespace velza::gui
