#pragma once
// Random names: the path segment of the event callback URL must not be guessable, so that only
// the renderer we told it to can post events to it.

#include <string>

#include "base/error.h"

namespace velza::utils {

// 16 bytes from the system's cryptographic source as 32 upper-case hexadecimal digits.
[[nodiscard]] Result<std::string> random_string();

}  // namespace velza::utils
