#pragma once
// Hand-off to the desktop front end. Never returns: the process ends when the window closes, or
// with the fatal-error line when this build has no desktop front end.

#include <string>

namespace velza::cmd {

[[noreturn]] void run_desktop(const std::string& version);

}  // namespace velza::cmd
