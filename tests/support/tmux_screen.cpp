// A program in a tmux pseudo-terminal, read back as a screen.

#include "tests/support/tmux_screen.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace velza::testing {
namespace {

// getline drops the newline and gives no extra entry for a final one, while blank lines in between
// are kept. An index into the result is therefore the row number on the screen.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    while (std::getline(ss, l)) {
        out.push_back(l);
    }
    return out;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the file names of several screens in one process apart; the pid in the name does the same
// between processes.
std::atomic<int> g_next{0};

// Text as a terminal would print it, less what only moves the cursor or sets styles: CSI and OSC
// sequences, other escapes, and control characters but the line feed and the tab. A cursor
// movement between two words becomes a blank, so the words stay apart; a run of blanks is one.
std::string without_control_sequences(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = raw[i];
        if (c == 0x1b && i + 1 < raw.size()) {
            const char kind = raw[i + 1];
            i += 2;
            if (kind == '[') {
                // Parameters and intermediates up to the final byte (0x40..0x7e).
                while (i < raw.size() && (raw[i] < 0x40 || raw[i] > 0x7e)) {
                    ++i;
                }
            } else if (kind == ']') {
                // Up to BEL or ST (ESC and a backslash).
                while (i < raw.size() && raw[i] != '\a' &&
                       !(raw[i] == 0x1b && i + 1 < raw.size() && raw[i + 1] == '\\')) {
                    ++i;
                }
                if (i < raw.size() && raw[i] == 0x1b) {
                    ++i;
                }
            } else if (kind == '(' || kind == ')') {
                // A character set: one byte more.
            } else {
                --i;  // a two-byte escape: its second byte is the last
            }
            if (!out.empty() && out.back() != ' ' && out.back() != '\n') {
                out += ' ';
            }
            continue;
        }
        if (c == '\r') {
            continue;
        }
        if (c < 0x20 && c != '\n' && c != '\t') {
            continue;
        }
        // A full-screen display clears with blanks: one stands for a run of them.
        if (c == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the word is closed, an
            // escaped quote added and the word reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

ShellResult shell(const std::string& cmd) {
    ShellResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        r.out.append(buf.data(), n);
    }
    int st = pclose(p);
    // A shell ended by a signal gives 128 plus the signal number, so signal 9 reads as 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        // The clock is looked at only after a failed check, so pred runs at least once even with a
        // bound of zero.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

TmuxScreen::TmuxScreen(const std::string& command, const std::string& dir, const std::string& ns,
                       int width, int height)
    // The server's socket lives in the test's own folder rather than in tmux's /tmp/tmux-UID,
    // so nothing of it outlives the test.
    : sock_(dir + "/.velza-pty-" + std::to_string(getpid()) + "-" + std::to_string(++g_next)),
      dir_(dir),
      marker_(sock_) {
    sock_ += ".sock";
    // The status file appears last, so a reader that sees it also finds the modes.
    std::string inner = "cd " + shell_quote(dir) + " && env LANG=C.UTF-8 TERM=tmux-256color " +
                        command + "; echo $? > " + shell_quote(marker_ + ".tmp") +
                        " && stty -a > " + shell_quote(marker_ + ".stty") + "; mv " +
                        shell_quote(marker_ + ".tmp") + " " + shell_quote(marker_ + ".status") +
                        "; sleep 600";
    std::string prefix = ns.empty() ? "" : "ip netns exec " + shell_quote(ns) + " ";
    // Everything the program writes to the terminal is kept as well, in the same command list as
    // the session's start (so before the server reads any of it): what went to standard error
    // while the full-screen display was up (a sanitizer's report, a message) is overdrawn or
    // leaves with the alternate screen, and only this record still has it.
    started_ =
        shell(prefix + "tmux -S " + shell_quote(sock_) + " -f /dev/null new-session -d -x " +
              std::to_string(width) + " -y " + std::to_string(height) + " " + shell_quote(inner) +
              " \\; pipe-pane -o " + shell_quote("cat >> " + shell_quote(marker_ + ".out")))
            .status == 0;
}

TmuxScreen::~TmuxScreen() {
    (void)shell("tmux -S " + shell_quote(sock_) + " kill-server 2>/dev/null");
    // A server killed this way leaves its socket file behind.
    std::remove(sock_.c_str());
    std::remove((marker_ + ".status").c_str());
    std::remove((marker_ + ".stty").c_str());
    std::remove((marker_ + ".tmp").c_str());
    std::remove((marker_ + ".out").c_str());
}

std::vector<std::string> TmuxScreen::screen(bool styles) const {
    // Errors are discarded, so a server that is gone gives an empty list.
    return split_lines(shell("tmux -S " + shell_quote(sock_) + " capture-pane -p" +
                             (styles ? " -e" : "") + " 2>/dev/null")
                           .out);
}

std::string TmuxScreen::row(int r) const {
    auto s = screen();
    return r < static_cast<int>(s.size()) ? s[r] : "";
}

std::string TmuxScreen::dump() const {
    std::string out;
    for (const auto& l : screen()) {
        out += "|" + l + "\n";
    }
    // A blank screen says little: whether the program is still there, and what it wrote.
    out += ended() ? "the program ended with status " + slurp(marker_ + ".status")
                   : std::string("the program runs\n");
    std::string text = output();
    constexpr std::size_t kTail = 4000;
    if (text.size() > kTail) {
        text = "..." + text.substr(text.size() - kTail);
    }
    out += "what it wrote to the terminal, without the control sequences:\n" + text;
    if (!text.empty() && text.back() != '\n') {
        out += "\n";
    }
    return out;
}

std::string TmuxScreen::output() const {
    return without_control_sequences(slurp(marker_ + ".out"));
}

// k reaches the shell unquoted, so one string can carry several keys, such as "Escape m". A key
// with a meaning to the shell must be quoted by the caller.
void TmuxScreen::keys(const std::string& k) const {
    (void)shell("tmux -S " + shell_quote(sock_) + " send-keys " + k);
}

std::string TmuxScreen::format(const std::string& f) const {
    // Quoting matters here: an unquoted leading # would start a shell comment.
    auto out = shell("tmux -S " + shell_quote(sock_) + " display-message -p " + shell_quote(f)).out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string TmuxScreen::program_pid() const {
    // env replaces itself with the program, the only child of the pane's shell.
    auto kids = split_lines(shell("ps -o pid= --ppid " + format("#{pane_pid}")).out);
    std::string pid = kids.empty() ? "" : kids.front();
    // ps pads the number on the left to align its column.
    while (!pid.empty() && pid.front() == ' ') {
        pid.erase(0, 1);
    }
    return pid;
}

bool TmuxScreen::ended() const {
    return access((marker_ + ".status").c_str(), F_OK) == 0;
}

// Call this only once ended() holds: without the status file the text is empty and std::stoi
// throws.
int TmuxScreen::status() const {
    return std::stoi(slurp(marker_ + ".status"));
}

std::string TmuxScreen::stty() const {
    return slurp(marker_ + ".stty");
}

}  // namespace velza::testing
