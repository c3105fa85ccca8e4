#pragma once
// File-system helpers with error texts in the common form "stat <path>: no such file or directory".

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velza {

enum class StatFault { None, NotExist, Other };

// Looks a path up. On failure gives the error and tells whether the path does not exist.
[[nodiscard]] Status stat_path(const std::string& path, StatFault* fault = nullptr);
// "not a regular file: <path>" for a path that exists and is no regular file (a FIFO, a device,
// a folder), which media must never be: opening a FIFO for reading waits for a writer for ever.
// A path that does not exist, or cannot be looked at, passes: opening it tells why.
[[nodiscard]] Status check_regular_file(const std::string& path);
// The path made absolute against the working folder and cleaned (".." and "." resolved
// lexically, duplicate slashes folded), as common path libraries do.
[[nodiscard]] std::string absolute_path(const std::string& path);
// Names of the entries of a folder, sorted by name.
[[nodiscard]] Result<std::vector<std::string>> list_dir(const std::string& dir);
[[nodiscard]] std::string working_dir();
// The path as the file system resolves it now: made absolute, the longest leading part that
// exists made canonical (every symbolic link in it followed), the rest kept as written and
// cleaned lexically. A later change of a link in the resolved part changes nothing.
[[nodiscard]] std::string resolve_existing(const std::string& path);
// The path with its folder resolved as resolve_existing does and its last element kept as
// written: a link standing at the end is left for the opener to refuse.
[[nodiscard]] std::string resolve_folder(const std::string& path);
// What stands at the path exists and is a regular file itself, no symbolic link (lstat).
[[nodiscard]] bool is_plain_file(const std::string& path);
// Opens an absolute path without following a symbolic link anywhere on it: each folder is opened
// from the root down with O_NOFOLLOW, and so is the file itself (with `flags`, O_CLOEXEC added).
// Error: "open <path>: too many levels of symbolic links" when a link stands on the way, or
// another reason of the usual form. The caller owns the returned descriptor.
[[nodiscard]] Result<int> open_no_symlinks(const std::string& path, int flags);
// The file as a stream read from its start. Error: "open <path>: <reason>", e.g. "open
// /media/a.mp4: no such file or directory".
[[nodiscard]] Result<std::unique_ptr<ByteStream>> open_for_reading(const std::string& path);

// The whole of a small file: "open <path>: <reason>" as above, "read <path>: <reason>", and
// "<path>: larger than <max> bytes" for a file that would not be small. A missing file's error
// carries StatFault::NotExist in *fault.
[[nodiscard]] Result<std::string> read_small_file(const std::string& path, std::size_t max,
                                                  StatFault* fault = nullptr);

// Velza's folders in the user's XDG base directories: "$XDG_CONFIG_HOME/velza" (the user's own
// settings, such as renderer overrides) and "$XDG_STATE_HOME/velza" (what Velza learnt, such as
// what played on a renderer), each variable taken only when it is an absolute path, as the XDG
// rules say, and "~/.config/velza" or "~/.local/state/velza" otherwise. "" when neither the
// variable nor HOME gives an absolute folder. The folders may not exist.
[[nodiscard]] std::string user_config_dir();
[[nodiscard]] std::string user_state_dir();

}  // namespace velza
