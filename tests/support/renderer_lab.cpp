#include "tests/support/renderer_lab.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/tmux_screen.h"

namespace velza::testing {

namespace {

std::atomic<int> labs_made{0};

}  // namespace

RendererLab::RendererLab(const std::string& prefix, const std::string& friendly_name,
                         const std::string& kind)
    : id_(prefix + std::to_string(::getpid()) + "-" + std::to_string(++labs_made)) {
    const ShellResult r = shell(shell_quote(script()) + " up " + id_ + " " +
                                shell_quote(friendly_name) + " " + shell_quote(kind) + " 2>&1");
    up_output_ = r.out;
    up_ = r.status == 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            // The values come as printf %q writes them: a backslash before a character that the
            // shell would read otherwise ("\[" of an IPv6 URL).
            std::string value;
            for (std::size_t i = eq + 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                }
                value += line[i];
            }
            vars_[line.substr(0, eq)] = value;
        }
    }
}

// Runs "down" even when "up" failed, as a partial bring-up may have left something behind.
RendererLab::~RendererLab() {
    (void)shell(command("down") + " >/dev/null 2>&1");
}

std::string RendererLab::var(const std::string& key) const {
    const auto it = vars_.find(key);
    return it == vars_.end() ? "" : it->second;
}

std::string RendererLab::command(const std::string& what) const {
    return shell_quote(script()) + " " + what + " " + id_;
}

std::string RendererLab::renderer_log() const {
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string log = var("LAB_LOG");
    std::string out = slurp(log);
    // A log that stops short may be a renderer that died: whether it still runs, and what it
    // wrote to standard error (gmediarender's; rygel's log has both).
    const std::string pid = var("LAB_RENDERER_PID");
    if (!pid.empty()) {
        out += "the renderer (pid " + pid + ") " +
               (::kill(std::stoi(pid), 0) == 0 ? "runs" : "has ended") + "\n";
    }
    const std::string err = log.substr(0, log.rfind('/') + 1) + "renderer.out";
    if (err != log) {
        if (std::string text = slurp(err); !text.empty()) {
            out += "its standard error:\n" + text;
        }
    }
    return out;
}

std::string RendererLab::script() {
    return std::string(VELZA_SOURCE_DIR) + "/scripts/lab.sh";
}

std::string self_path() {
    char self[4096] = {};
    // readlink adds no terminator, so the length comes from n.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// The words of env are left unquoted so that the shell splits them into separate assignments; the
// filter is quoted so that a '*' reaches the inner run. The filter must select exactly one test.
int run_self_in_lab(const RendererLab& lab, const std::string& filter, const std::string& env) {
    const ShellResult r =
        shell("ip netns exec " + shell_quote(lab.cp_ns()) + " env " + env + " " +
              shell_quote(self_path()) + " " + shell_quote("--gtest_filter=" + filter) + " 2>&1");
    std::printf("%s", r.out.c_str());
    // A filter that matches nothing, or an inner test that skips, would pass silently: the inner
    // report must show one test that ran to its end.
    if (r.status == 0 && r.out.find("[  PASSED  ] 1 test.") == std::string::npos) {
        std::printf("the inner run of %s ran no test to its end\n", filter.c_str());
        return 1;
    }
    return r.status;
}

std::string missing_tool(std::initializer_list<const char*> tools) {
    for (const char* tool : tools) {
        if (shell(std::string("command -v ") + tool + " >/dev/null 2>&1").status != 0) {
            return tool;
        }
    }
    return "";
}

}  // namespace velza::testing
