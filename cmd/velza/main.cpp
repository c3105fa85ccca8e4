/*
 * Passes the arguments to run_main and returns its result as exit status.
 */
#include "cmd/velza/entry.h"

int main(int argc, char** argv) {
    return velza::cmd::run_main(argc, argv);
}
