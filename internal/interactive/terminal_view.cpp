// The status display of the command-line mode: layout, keys, ticker and the ways out.

#include "internal/interactive/terminal_view.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace velza::interactive {
namespace {

void default_exit(int status) {
    std::fflush(nullptr);
    // Not exit(): other threads (the server, the ticker, renewal timers) are still running, and
    // tearing down static objects under them can crash or hang a process that is done anyway.
    std::_Exit(status);
}

// One code point from the front of s; an invalid byte reads as U+FFFD and is consumed alone.
char32_t next_rune(std::string_view& s) {
    auto b = static_cast<unsigned char>(s[0]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || static_cast<int>(s.size()) < len) {
        s.remove_prefix(1);
        return len == 1 ? b : U'\uFFFD';
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) {
        auto cb = static_cast<unsigned char>(s[i]);
        if ((cb >> 6) != 0x2) {
            s.remove_prefix(1);
            return U'\uFFFD';
        }
        c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        s.remove_prefix(1);
        return U'\uFFFD';
    }
    s.remove_prefix(len);
    return c;
}

int byte_len(std::string_view s) {
    return static_cast<int>(s.size());
}

}  // namespace

int display_width(char32_t c) {
    int w = wcwidth(static_cast<wchar_t>(c));
    if (w < 0) {
        return 0;
    }
    return w > 2 ? 2 : w;
}

void register_encodings() {
    std::setlocale(LC_ALL, "");
    // A bare C locale would make every non-ASCII file name unprintable; the terminals this runs
    // on speak UTF-8, so take it when the environment names no encoding at all.
    std::string codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
            std::setlocale(LC_CTYPE, "C.utf8");
        }
    }
}

TerminalView::TerminalView(std::unique_ptr<TermScreen> current, ExitFn exit)
    : terminal(std::move(current)), exit_(exit ? std::move(exit) : ExitFn(default_exit)) {}

TerminalView::~TerminalView() {
    if (mute_poll_) {
        mute_poll_->stop();
    }
}

std::string TerminalView::last_action() const {
    std::shared_lock lk(mu_);
    return last_action_;
}

void TerminalView::set_last_action(const std::string& text) {
    std::unique_lock lk(mu_);
    last_action_ = text;
}

std::shared_ptr<cast::CastSession> TerminalView::session() const {
    std::shared_lock lk(mu_);
    return session_;
}

void TerminalView::end(int status) {
    done_ = true;
    exit_(status);
}

void TerminalView::play_and_run_event_loop(std::shared_ptr<cast::CastSession> cast) {
    {
        std::unique_lock lk(mu_);
        session_ = cast;
    }
    mute_poll_ = std::make_unique<Ticker>(std::chrono::seconds(1), [this] { redraw(); });
    {
        std::string title = cast ? cast->media_url() : std::string();
        if (auto u = parse_url(title)) {
            std::string_view p = u->path;
            while (!p.empty() && p.front() == '/') {
                p.remove_prefix(1);
            }
            title = std::string(p);
        }
        // The title can carry the renderer's or a remote server's text (a -u URL): it is
        // shown, never obeyed as terminal controls.
        title = printable_text(title);
        std::unique_lock lk(mu_);
        media_title_ = std::move(title);
    }
    register_encodings();
    if (auto st = terminal->take_over_terminal(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        end(1);
        return;
    }
    terminal->set_default_style(kScreenStyle);
    set_last_action(std::string(kWaitingForStatus));
    redraw();

    if (auto st = cast->play(); !st) {
        // Give the terminal back first, or the message would land inside the full-screen
        // display and vanish with it.
        terminal->give_back_terminal();
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        end(1);
        return;
    }

    while (!done_) {
        Event ev = terminal->poll_event();
        switch (ev.kind) {
            case Event::Kind::None:
                break;
            case Event::Kind::Resize:
                terminal->sync();
                redraw();
                break;
            case Event::Kind::Key:
                handle_key_event(ev);
                break;
            case Event::Kind::Interrupt:
                // Interrupted from outside: the terminal is given back; the renderer is left
                // as it is, as with any interrupted program.
                {
                    std::lock_guard lk(fini_mu_);
                    terminal->give_back_terminal();
                    end(128 + ev.signal);
                }
                break;
            case Event::Kind::Other:
                break;
        }
    }
}

void TerminalView::show_status(const std::string& status) {
    set_last_action(status);
    redraw();
}

void TerminalView::redraw() {
    // The mute query goes to the network: done before taking the drawing lock.
    bool muted = false;
    if (auto t = session()) {
        auto m = t->mute();
        muted = m.has_value() && *m != "0";
    }

    std::lock_guard dl(draw_mu_);
    std::string title;
    std::string text;
    {
        std::shared_lock lk(mu_);
        title = "Title: " + media_title_;
        text = last_action_;
    }
    auto [w, h] = terminal->size();
    int cx = w / 2;
    int cy = h / 2;
    terminal->clear();
    draw_text(cx - byte_len(title) / 2, cy - 2, kDefaultStyle, title);
    draw_text(cx - byte_len(text) / 2, cy, text == kWaitingForStatus ? kAlertStyle : kStatusStyle,
              text);
    draw_text(1, 1, kDefaultStyle, "Press ESC to stop and exit.");
    if (muted) {
        draw_text(cx - 2, cy + 2, kAlertStyle, "MUTED");
    }
    draw_text(cx - 8, cy + 4, kDefaultStyle, "\"p\" (Play/Pause)");
    draw_text(cx - 8, cy + 6, kDefaultStyle, "\"m\" (Mute/Unmute)");
    draw_text(cx - 19, cy + 8, kDefaultStyle, "\"Page Up\" \"Page Down\" (Volume Up/Down)");
    terminal->show();
}

void TerminalView::draw_text(int x, int y, Style style, std::string_view text) {
    while (!text.empty()) {
        char32_t c = next_rune(text);
        int w = display_width(c);
        if (w == 0) {
            terminal->set_content(x, y, U' ', c, style);
            w = 1;
        } else {
            terminal->set_content(x, y, c, 0, style);
        }
        x += w;
    }
}

void TerminalView::cast_ended(cast::EndReason) {
    playback_ended();
}

void TerminalView::playback_ended() {
    std::lock_guard lk(fini_mu_);
    if (done_) {
        return;
    }
    terminal->give_back_terminal();
    end(0);
}

void TerminalView::handle_key_event(const Event& ev) {
    if (ev.kind != Event::Kind::Key) {
        return;
    }
    auto t = session();
    if (ev.key == Key::Escape) {
        if (t) {
            (void)t->stop();
        }
        playback_ended();
        return;
    }
    if (!t) {
        return;
    }
    if (ev.key == Key::PageUp || ev.key == Key::PageDown) {
        auto cur = t->volume();
        if (!cur) {
            return;
        }
        const int v = soapcalls::stepped_volume(*cur, ev.key == Key::PageUp ? 1 : -1);
        (void)t->set_volume(v);
        return;
    }
    if (ev.key != Key::Rune) {
        return;
    }
    if (ev.rune == U'm') {
        auto m = t->mute();
        if (!m) {
            return;
        }
        bool want = false;
        if (*m == "0") {
            want = true;
        } else if (*m != "1") {
            return;
        }
        if (t->set_mute(want)) {
            redraw();
        }
        return;
    }
    if (ev.rune == U'p') {
        playing_ = !playing_;
        (void)(playing_ ? t->resume() : t->pause());
    }
}

Result<std::shared_ptr<TerminalView>> make_terminal_view() {
    auto cur = make_ncurses_screen();
    if (!cur) {
        return fail("can't start new interactive screen");
    }
    return std::make_shared<TerminalView>(std::move(*cur));
}

}  // namespace velza::interactive
