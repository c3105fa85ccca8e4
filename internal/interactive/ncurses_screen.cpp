// The real terminal behind the screen interface, on ncursesw.
//
// ncurses is not thread-safe, so one mutex serialises every call into it. The event wait polls
// the terminal and a signal pipe without that mutex and only takes it to read what arrived, so
// redraws from other threads never wait behind an idle keyboard. SIGINT, SIGTERM and SIGHUP are
// turned into events through the pipe: restoring the terminal is not possible inside a signal
// handler, but it is on the event loop. A process exit through any other path (the fatal-error
// path of another thread) still gives the terminal back, from an exit handler.

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <mutex>

#include "internal/interactive/term_screen.h"

namespace velza::interactive {
namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_signal_pipe[1] >= 0) {
        [[maybe_unused]] auto n = write(g_signal_pipe[1], &b, 1);
    }
    errno = saved;
}

class NcursesScreen;
std::mutex g_active_mu;
NcursesScreen* g_active = nullptr;
void restore_at_exit();

class NcursesScreen : public TermScreen {
  public:
    ~NcursesScreen() override { give_back_terminal(); }

    Status take_over_terminal() override {
        std::lock_guard lk(mu_);
        if (term_ != nullptr) {
            return {};
        }
        if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
            return fail(
                "terminal not cursor addressable: standard input and output must be a "
                "terminal");
        }
        term_ = newterm(nullptr, stdout, stdin);
        if (term_ == nullptr) {
            return fail("terminal entry not found");
        }
        set_term(term_);
        cbreak();  // keeps Ctrl-C as SIGINT, which ends the display cleanly
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        // Keys typed before the display appeared were not meant for it (an early Escape
        // would stop the cast before it started).
        flushinp();
        if (has_colors()) {
            start_color();
            use_default_colors();
        }
        install_signals();
        {
            std::lock_guard alk(g_active_mu);
            g_active = this;
        }
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(restore_at_exit); });
        return {};
    }

    void give_back_terminal() override {
        std::lock_guard lk(mu_);
        give_back_terminal_locked();
    }

    // Called from the exit handler: the mutex may be held by a thread that will never run
    // again, so wait only briefly for it.
    void give_back_terminal_at_exit() {
        std::unique_lock lk(mu_, std::defer_lock);
        for (int i = 0; i < 20 && !lk.try_lock(); ++i) {
            usleep(10000);
        }
        give_back_terminal_locked();
    }

    void set_default_style(Style s) override {
        std::lock_guard lk(mu_);
        if (term_ == nullptr) {
            return;
        }
        default_ = s;
        bkgdset(static_cast<chtype>(' ') | attrs_for(s));
    }

    std::pair<int, int> size() override {
        std::lock_guard lk(mu_);
        if (term_ == nullptr) {
            return {0, 0};
        }
        return {getmaxx(stdscr), getmaxy(stdscr)};
    }

    void clear() override {
        std::lock_guard lk(mu_);
        if (term_ != nullptr) {
            werase(stdscr);
        }
    }

    void set_content(int col, int row, char32_t ch, char32_t combining, Style s) override {
        std::lock_guard lk(mu_);
        if (term_ == nullptr || col < 0 || row < 0 || col >= getmaxx(stdscr) ||
            row >= getmaxy(stdscr)) {
            return;
        }
        wchar_t text[3] = {static_cast<wchar_t>(ch), static_cast<wchar_t>(combining), 0};
        Style use = s == Style{} ? default_ : s;
        attr_t a = attrs_for(use) & ~A_COLOR;
        short pair = static_cast<short>(PAIR_NUMBER(attrs_for(use)));
        cchar_t cc;
        // A character the terminal cannot take (a control character in a file name) is left
        // out rather than written raw.
        if (setcchar(&cc, text, a, pair, nullptr) == OK) {
            mvwadd_wch(stdscr, row, col, &cc);
        }
    }

    void show() override {
        std::lock_guard lk(mu_);
        if (term_ != nullptr) {
            wrefresh(stdscr);
        }
    }

    void sync() override {
        std::lock_guard lk(mu_);
        if (term_ != nullptr) {
            clearok(curscr, TRUE);
            wrefresh(stdscr);
        }
    }

    Event poll_event() override {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        // A bounded wait: a resize arrives as a flag that ncurses sets in its SIGWINCH handler,
        // which may run on any thread and need not wake this poll.
        poll(fds, g_signal_pipe[0] >= 0 ? 2 : 1, 100);
        if (g_signal_pipe[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
            unsigned char b = 0;
            if (read(g_signal_pipe[0], &b, 1) == 1) {
                return Event{.kind = Event::Kind::Interrupt, .signal = b};
            }
        }
        std::lock_guard lk(mu_);
        if (term_ == nullptr) {
            return {};
        }
        wint_t wc = 0;
        int r = wget_wch(stdscr, &wc);
        if (r == ERR) {
            return {};
        }
        if (r == KEY_CODE_YES) {
            switch (wc) {
                case KEY_RESIZE:
                    return Event{.kind = Event::Kind::Resize};
                case KEY_PPAGE:
                    return Event{.kind = Event::Kind::Key, .key = Key::PageUp};
                case KEY_NPAGE:
                    return Event{.kind = Event::Kind::Key, .key = Key::PageDown};
                case KEY_LEFT:
                    return Event{.kind = Event::Kind::Key, .key = Key::Left};
                case KEY_RIGHT:
                    return Event{.kind = Event::Kind::Key, .key = Key::Right};
                case KEY_UP:
                    return Event{.kind = Event::Kind::Key, .key = Key::Up};
                case KEY_DOWN:
                    return Event{.kind = Event::Kind::Key, .key = Key::Down};
                default:
                    return Event{.kind = Event::Kind::Key, .key = Key::Other};
            }
        }
        if (wc == 27) {
            // An Alt combination arrives as Escape with its key right behind it (within the
            // escape delay ncurses has already waited); only an Escape on its own is Escape.
            // Escape pressed twice in a hurry is still Escape.
            wint_t next = 0;
            int more = wget_wch(stdscr, &next);
            if (more != ERR && !(more == OK && next == 27)) {
                return Event{.kind = Event::Kind::Key, .key = Key::Other};
            }
            return Event{.kind = Event::Kind::Key, .key = Key::Escape};
        }
        return Event{.kind = Event::Kind::Key, .key = Key::Rune, .rune = static_cast<char32_t>(wc)};
    }

  private:
    void give_back_terminal_locked() {
        if (term_ == nullptr) {
            return;
        }
        endwin();
        delscreen(term_);
        term_ = nullptr;
        std::lock_guard alk(g_active_mu);
        if (g_active == this) {
            g_active = nullptr;
        }
    }

    attr_t attrs_for(const Style& s) {
        attr_t a = A_NORMAL;
        if (s.bold) {
            a |= A_BOLD;
        }
        if (s.blink) {
            a |= A_BLINK;
        }
        if (has_colors() && (s.fg != -1 || s.bg != -1)) {
            a |= COLOR_PAIR(pair_for(s.fg, s.bg));
        }
        return a;
    }

    // Palette indexes above what the terminal has fall back to the eight basic colours, so
    // "white on black" stays white on black on an 8-colour terminal.
    short pair_for(int fg, int bg) {
        auto fit = [](int c) { return c >= COLORS ? c % 8 : c; };
        fg = fit(fg);
        bg = fit(bg);
        auto key = std::make_pair(fg, bg);
        auto it = pairs_.find(key);
        if (it != pairs_.end()) {
            return it->second;
        }
        short n = static_cast<short>(pairs_.size() + 1);
        if (n >= COLOR_PAIRS) {
            return 0;
        }
        init_pair(n, static_cast<short>(fg), static_cast<short>(bg));
        pairs_.emplace(key, n);
        return n;
    }

    static void install_signals() {
        if (g_signal_pipe[0] < 0) {
            if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
                g_signal_pipe[0] = g_signal_pipe[1] = -1;
                return;
            }
        }
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(sig, &sa, nullptr);
        }
    }

    std::mutex mu_;
    SCREEN* term_ = nullptr;
    Style default_;
    std::map<std::pair<int, int>, short> pairs_;
};

void restore_at_exit() {
    NcursesScreen* s = nullptr;
    {
        std::lock_guard alk(g_active_mu);
        s = g_active;
        g_active = nullptr;
    }
    if (s != nullptr) {
        s->give_back_terminal_at_exit();
    }
}

}  // namespace

Result<std::unique_ptr<TermScreen>> make_ncurses_screen() {
    // Only look the terminal description up here; the terminal itself is left alone until Init.
    int err = 0;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        return fail("TERM not set");
    }
    TERMINAL* saved = cur_term;
    if (setupterm(term, STDOUT_FILENO, &err) != OK) {
        set_curterm(saved);
        return fail("terminal entry not found");
    }
    TERMINAL* probe = set_curterm(saved);
    if (probe != nullptr) {
        del_curterm(probe);
    }
    return std::unique_ptr<TermScreen>(new NcursesScreen());
}

}  // namespace velza::interactive
