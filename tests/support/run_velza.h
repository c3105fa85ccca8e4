#pragma once
// Runs the real velza program as a child process and collects what the user would see: the exit
// status, standard output and standard error.

#include <chrono>
#include <string>
#include <vector>

namespace velza::cmd::testing {

struct RunResult {
    int status = -1;  // exit status, 128+signal when killed
    std::string out;
    std::string err;
};

struct RunSpec {
    std::vector<std::string> args{};    // after the program name
    std::vector<std::string> env{};     // NAME=value entries added to (or replacing in) ours
    std::string argv0{};                // the program name the child sees ("" = its path)
    std::vector<std::string> prefix{};  // a wrapper such as {"ip", "netns", "exec", "ns"}
    std::chrono::seconds limit{60};     // killed after this long
};

// The path of the program built beside the tests.
std::string velza_path();

RunResult run_velza(const RunSpec& how);

}  // namespace velza::cmd::testing
