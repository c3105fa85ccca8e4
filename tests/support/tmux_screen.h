#pragma once
// A program in a pseudo-terminal, read back as a screen: a tmux server of its own (so that, when
// started inside a network namespace, the program really runs there), one window of a fixed size.
// When the program ends, the pane's shell records its exit status and the terminal modes it left
// behind, and the pane stays open so the screen can still be read.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velza::testing {

class TmuxScreen {
  public:
    // command: one simple command (program and arguments, shell-quoted), run in `dir`; ns: a
    // network namespace to start it in ("" for the machine's own). LANG=C.UTF-8 and
    // TERM=tmux-256color are set for it.
    TmuxScreen(const std::string& command, const std::string& dir, const std::string& ns = "",
               int width = 80, int height = 24);
    ~TmuxScreen();
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    // The visible lines; with styles, the SGR escape sequences of the cells are kept.
    [[nodiscard]] std::vector<std::string> screen(bool styles = false) const;
    [[nodiscard]] std::string row(int r) const;
    // The screen as text, each line framed by "|", for failure messages; then whether the
    // program still runs (or its exit status) and the end of output().
    [[nodiscard]] std::string dump() const;
    // All the program wrote to the terminal so far (standard output and standard error, as the
    // pane got them), without the terminal's control sequences.
    [[nodiscard]] std::string output() const;
    // tmux send-keys arguments, e.g. "Escape", "PPage", "m".
    void keys(const std::string& k) const;
    // A tmux format of the pane, e.g. "#{alternate_on}".
    [[nodiscard]] std::string format(const std::string& f) const;
    // The program's pid while it runs ("" otherwise).
    [[nodiscard]] std::string program_pid() const;
    [[nodiscard]] bool ended() const;
    [[nodiscard]] int status() const;
    // "stty -a" as the program left the terminal.
    [[nodiscard]] std::string stty() const;

  private:
    std::string sock_;
    std::string dir_;
    std::string marker_;
    bool started_ = false;
};

// Runs a shell command line; gives its exit status and standard output.
struct ShellResult {
    int status = -1;
    std::string out;
};
ShellResult shell(const std::string& cmd);
// A shell-safe single-quoted word.
std::string shell_quote(const std::string& s);
// Polls pred every 100 ms until it holds or the bound passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound);

}  // namespace velza::testing
