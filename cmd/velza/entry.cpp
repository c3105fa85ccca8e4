#include "cmd/velza/entry.h"

#include <cstdio>

namespace velza::cmd {

int run_main(int, char**) {
    std::fputs("Encountered error(s): not built yet\n", stderr);
    return 1;
}

}  // namespace velza::cmd
