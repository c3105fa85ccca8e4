#pragma once
// The process entry: option parsing, validation, mode choice (version, listing, desktop, terminal
// casting). run_main returns the process exit status for the modes that return.

namespace velza::cmd {

int run_main(int argc, char** argv);

}  // namespace velza::cmd
