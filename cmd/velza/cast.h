#pragma once
// Terminal casting start-up (-v / -u): prepares the media, resolves the renderer, builds the cast
// session, starts serving and hands the main thread to the terminal screen.
// Never returns: the process ends from the terminal screen, or through the fatal-error path.

#include "cmd/velza/flags.h"

namespace velza::cmd {

[[noreturn]] void run_terminal_cast(const FlagResults& res, Options& opts);

}  // namespace velza::cmd
