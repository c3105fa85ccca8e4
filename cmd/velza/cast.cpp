#include "cmd/velza/cast.h"

#include <cstdio>
#include <cstdlib>

namespace velza::cmd {

// Temporary until the terminal screen lands: say so plainly instead of pretending to cast.
void run_terminal_cast(const FlagResults&, Options&) {
    std::fputs("Encountered error(s): terminal casting is not built yet\n", stderr);
    std::exit(1);
}

}  // namespace velza::cmd
