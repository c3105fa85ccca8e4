// The status display of the command-line mode: layout, keys, ticker and the ways out.

#include "internal/interactive/interactive.h"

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

NewScreen::NewScreen(std::unique_ptr<TermScreen> current, ExitFn exit)
    : Current(std::move(current)), exit_(exit ? std::move(exit) : ExitFn(default_exit)) {}

NewScreen::~NewScreen() {
    if (muteChecker_) {
        muteChecker_->stop();
    }
}

std::string NewScreen::getLastAction() const {
    std::shared_lock lk(mu);
    return lastAction;
}

void NewScreen::updateLastAction(const std::string& text) {
    std::unique_lock lk(mu);
    lastAction = text;
}

std::shared_ptr<soapcalls::TVPayload> NewScreen::tv() const {
    std::shared_lock lk(mu);
    return TV;
}

void NewScreen::end(int status) {
    done_ = true;
    exit_(status);
}

void NewScreen::InterInit(std::shared_ptr<soapcalls::TVPayload> tvp) {
    {
        std::unique_lock lk(mu);
        TV = tvp;
    }
    muteChecker_ = std::make_unique<Ticker>(std::chrono::seconds(1), [this] { redraw(); });
    {
        std::string title = tvp ? tvp->MediaURL : std::string();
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
        std::unique_lock lk(mu);
        mediaTitle = std::move(title);
    }
    register_encodings();
    if (auto st = Current->Init(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        end(1);
        return;
    }
    Current->SetDefaultStyle(kScreenStyle);
    updateLastAction(std::string(kWaitingForStatus));
    redraw();

    if (auto st = tvp->SendtoTV("Play1"); !st) {
        // Give the terminal back first, or the message would land inside the full-screen
        // display and vanish with it.
        Current->Fini();
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        end(1);
        return;
    }

    while (!done_) {
        Event ev = Current->PollEvent();
        switch (ev.kind) {
            case Event::Kind::None:
                break;
            case Event::Kind::Resize:
                Current->Sync();
                redraw();
                break;
            case Event::Kind::Key:
                HandleKeyEvent(ev);
                break;
            case Event::Kind::Interrupt:
                // Interrupted from outside: the terminal is given back; the renderer is left
                // as it is, as with any interrupted program.
                {
                    std::lock_guard lk(fini_mu_);
                    Current->Fini();
                    end(128 + ev.signal);
                }
                break;
            case Event::Kind::Other:
                break;
        }
    }
}

void NewScreen::EmitMsg(const std::string& status) {
    updateLastAction(status);
    redraw();
}

void NewScreen::redraw() {
    // The mute query goes to the network: done before taking the drawing lock.
    bool muted = false;
    if (auto t = tv()) {
        auto m = t->GetMuteSoapCall();
        muted = m.has_value() && *m != "0";
    }

    std::lock_guard dl(draw_mu_);
    std::string title;
    std::string text;
    {
        std::shared_lock lk(mu);
        title = "Title: " + mediaTitle;
        text = lastAction;
    }
    auto [w, h] = Current->Size();
    int cx = w / 2;
    int cy = h / 2;
    Current->Clear();
    emitStr(cx - byte_len(title) / 2, cy - 2, kDefaultStyle, title);
    emitStr(cx - byte_len(text) / 2, cy, text == kWaitingForStatus ? kAlertStyle : kStatusStyle,
            text);
    emitStr(1, 1, kDefaultStyle, "Press ESC to stop and exit.");
    if (muted) {
        emitStr(cx - 2, cy + 2, kAlertStyle, "MUTED");
    }
    emitStr(cx - 8, cy + 4, kDefaultStyle, "\"p\" (Play/Pause)");
    emitStr(cx - 8, cy + 6, kDefaultStyle, "\"m\" (Mute/Unmute)");
    emitStr(cx - 19, cy + 8, kDefaultStyle, "\"Page Up\" \"Page Down\" (Volume Up/Down)");
    Current->Show();
}

void NewScreen::emitStr(int x, int y, Style style, std::string_view text) {
    while (!text.empty()) {
        char32_t c = next_rune(text);
        int w = display_width(c);
        if (w == 0) {
            Current->SetContent(x, y, U' ', c, style);
            w = 1;
        } else {
            Current->SetContent(x, y, c, 0, style);
        }
        x += w;
    }
}

void NewScreen::Fini() {
    std::lock_guard lk(fini_mu_);
    Current->Fini();
    end(0);
}

void NewScreen::HandleKeyEvent(const Event& ev) {
    if (ev.kind != Event::Kind::Key) {
        return;
    }
    auto t = tv();
    if (ev.key == Key::Escape) {
        if (t) {
            (void)t->SendtoTV("Stop");
        }
        Fini();
        return;
    }
    if (!t) {
        return;
    }
    if (ev.key == Key::PageUp || ev.key == Key::PageDown) {
        auto cur = t->GetVolumeSoapCall();
        if (!cur) {
            return;
        }
        const int v = soapcalls::steppedVolume(*cur, ev.key == Key::PageUp ? 1 : -1);
        (void)t->SetVolumeSoapCall(std::to_string(v));
        return;
    }
    if (ev.key != Key::Rune) {
        return;
    }
    if (ev.rune == U'm') {
        auto m = t->GetMuteSoapCall();
        if (!m) {
            return;
        }
        std::string want;
        if (*m == "0") {
            want = "1";
        } else if (*m == "1") {
            want = "0";
        } else {
            return;
        }
        if (t->SetMuteSoapCall(want)) {
            redraw();
        }
        return;
    }
    if (ev.rune == U'p') {
        playing_ = !playing_;
        (void)t->SendtoTV(playing_ ? "Play" : "Pause");
    }
}

Result<std::shared_ptr<NewScreen>> InitTerminalNewScreen() {
    auto cur = NewNcursesScreen();
    if (!cur) {
        return fail("can't start new interactive screen");
    }
    return std::make_shared<NewScreen>(std::move(*cur));
}

}  // namespace velza::interactive
