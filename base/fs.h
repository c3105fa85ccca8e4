#pragma once
// File-system helpers with error texts in the common form "stat <path>: no such file or directory".

#include <string>
#include <vector>

#include "base/error.h"

namespace velza {

enum class StatFault { None, NotExist, Other };

// Looks a path up. On failure gives the error and tells whether the path does not exist.
[[nodiscard]] Status stat_path(const std::string& path, StatFault* fault = nullptr);
// The path made absolute against the working folder and cleaned (".." and "." resolved
// lexically, duplicate slashes folded), as common path libraries do.
[[nodiscard]] std::string absolute_path(const std::string& path);
// Names of the entries of a folder, sorted by name.
[[nodiscard]] Result<std::vector<std::string>> list_dir(const std::string& dir);
[[nodiscard]] std::string working_dir();

}  // namespace velza
