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

// What stands in `s` between the first `open` and the next `close` after it; "" when absent.
// For the URLs in a SetAVTransportURI body the program sent.
[[nodiscard]] std::string text_between(const std::string& s, const std::string& open,
                                       const std::string& close);
// The body of a GET of `url` by curl (5 s at most), or "<failed>".
[[nodiscard]] std::string fetch_url(const std::string& url);

}  // namespace velza::cmd::testing
