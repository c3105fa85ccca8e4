#pragma once
// The full-screen status display of the command-line mode. It starts the cast, shows the media
// title, the renderer's last reported state, a mute marker and the key help, and turns single
// keys into renderer calls: "p" play/pause, "m" mute/unmute, Page Up/Down volume, Escape stop
// and exit. It is the terminal's observer of the cast session, which reports "Playing", "Paused"
// and "Stopped" and the end of the cast.
//
// Threads: the event loop (main thread), the one-second redraw ticker and the session's event
// thread all call in. `mu` guards session_, media_title_ and last_action_ and is held for the field
// access only; a redraw asks the renderer for its mute state before it draws, never under a lock.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"
#include "cast/observer.h"
#include "cast/session.h"
#include "internal/interactive/term_screen.h"

namespace velza::interactive {

// The styles of the display.
inline constexpr Style kDefaultStyle{};
inline constexpr Style kScreenStyle{.fg = 15, .bg = 0};
inline constexpr Style kStatusStyle{.fg = 15, .bg = 0, .bold = true};
inline constexpr Style kAlertStyle{.fg = 15, .bg = 0, .blink = true};

inline constexpr std::string_view kWaitingForStatus = "Waiting for status...";

class TerminalView : public cast::CastObserver {
  public:
    // How the display ends the process; tests put in one that records the status and returns.
    using ExitFn = std::function<void(int status)>;

    explicit TerminalView(std::unique_ptr<TermScreen> current, ExitFn exit = {});
    ~TerminalView() override;
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    // Takes over the terminal, starts the session playing and runs the event loop. Ends the
    // process; returns only when an injected ExitFn returned.
    void play_and_run_event_loop(std::shared_ptr<cast::CastSession> session);
    // Remembers the status text and redraws the whole screen.
    void show_status(const std::string& status) override;
    // Any end of the cast: playback_ended.
    void cast_ended(cast::EndReason why) override;
    // Gives the terminal back and ends the process with status 0; only the first way out counts.
    void playback_ended();
    void handle_key_event(const Event& ev);

    // Draws text from (x, y), one cell per character of width 0 or 1, two for wide ones.
    void draw_text(int x, int y, Style style, std::string_view text);
    [[nodiscard]] std::string last_action() const;
    void set_last_action(const std::string& text);

    // The screen all drawing goes to.
    std::unique_ptr<TermScreen> terminal;

  private:
    // Redraws with the current status text: the ticker, resizes and the mute key use this, so
    // that a redraw never writes back a status it read before a newer report came in.
    void redraw();
    [[nodiscard]] std::shared_ptr<cast::CastSession> session() const;
    void end(int status);

    mutable std::shared_mutex mu_;
    std::shared_ptr<cast::CastSession> session_;
    std::string media_title_;
    std::string last_action_;

    std::mutex draw_mu_;  // one frame at a time, so frames never mix
    std::mutex fini_mu_;  // the first way out wins; the others wait for the process to end
    std::atomic<bool> done_{false};
    bool playing_ = true;  // the play/pause toggle: the cast starts by playing
    ExitFn exit_;
    std::unique_ptr<Ticker> mute_poll_;  // last, so it stops before the rest goes
};

// A display on the real terminal, not yet taking it over; the error is "can't start new
// interactive screen".
[[nodiscard]] Result<std::shared_ptr<TerminalView>> make_terminal_view();

// The display width of a character in cells (0, 1 or 2).
[[nodiscard]] int display_width(char32_t c);

// Selects the character encoding of the user's locale for the terminal (UTF-8 when the locale
// names none).
void register_encodings();

}  // namespace velza::interactive
