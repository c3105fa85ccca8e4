#pragma once
// The full-screen status display of the command-line mode. It starts the cast, shows the media
// title, the renderer's last reported state, a mute marker, the position and the key help, and
// turns single keys into session calls: "p" play/pause, "m" mute/unmute, Page Up/Down volume,
// Left/Right and Down/Up seeks of 10 and 60 seconds, "n" the next item of a queue, Escape (and
// Ctrl-C) stop and exit. It is the terminal's observer of the cast, which reports the renderer's
// state, position, mute state and contact, and the end of the cast.
//
// Rows around the centre (cx, cy): cy - 2 the title, cy the status, cy + 1 the position, cy + 2
// "MUTED", cy + 3 a note (a volume level, a refused seek, lost contact), cy + 4 to cy + 8 the key
// help of play/pause, mute and volume, cy + 10 that of seeking and skipping, cy + 11 that of
// resuming after the renderer restarted (only then).
//
// Escape (or Ctrl-C) shows "Stopping..." where the state stands and lets the Stop run, with the
// retries the renderer's error answers call for, while the renderer keeps answering: the program
// ends when the Stop is done, kStopWait after the renderer last answered anything, or kStopBound
// after Escape, whichever comes first. A second Escape (or Ctrl-C) ends it at once.
//
// Threads: the event loop (main thread), the one-second redraw ticker, the key worker, the Stop's
// waiter and the cast's event thread all call in. `mu_` guards the fields below it and is held
// for the field access only. Drawing never talks to the network: it shows what the cast last
// reported. Key actions that talk to the renderer run on the key worker, so that Escape is
// handled at once whatever the renderer does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/serial_executor.h"
#include "base/timer.h"
#include "cast/observer.h"
#include "cast/queue.h"
#include "cast/session.h"
#include "internal/interactive/term_screen.h"

namespace velza::interactive {

// The styles of the display.
inline constexpr Style kDefaultStyle{};
inline constexpr Style kScreenStyle{.fg = 15, .bg = 0};
inline constexpr Style kStatusStyle{.fg = 15, .bg = 0, .bold = true};
inline constexpr Style kAlertStyle{.fg = 15, .bg = 0, .blink = true};

inline constexpr std::string_view kWaitingForStatus = "Waiting for status...";
inline constexpr std::string_view kStopping = "Stopping...";
inline constexpr std::string_view kLostContact = "Lost contact with the renderer";
inline constexpr std::string_view kSeekHelp = "\"Left\" \"Right\" \"Down\" \"Up\" (Seek)";
inline constexpr std::string_view kNextHelp = "\"n\" (Next)";
inline constexpr std::string_view kRendererRestarted = "The renderer restarted";
// How long a note stays.
inline constexpr std::chrono::seconds kNoteTime{4};
// How long Escape waits for the renderer to take the Stop (retries included) before the program
// ends anyway ...
inline constexpr std::chrono::seconds kStopBound{10};
// ... and how long after the renderer last answered anything: one that answers nothing at all
// must not hold the terminal for the length of its time-outs.
inline constexpr std::chrono::seconds kStopWait{2};
// Key actions waiting for the key worker; a key pressed while that many wait is dropped (a held
// Page Up against a slow renderer).
inline constexpr std::size_t kKeyQueue = 64;

// What the terminal says when the renderer's list of what it plays lacks the media's type
// (CastObserver::show_unlisted_type): on standard error before the screen takes over, and as a
// note on it. Only a video is worth the hint, as -tc converts nothing else.
[[nodiscard]] std::string unlisted_type_line(const std::string& media_type, bool transcodable);

class ForwardingObserver;

class TerminalView : public cast::CastObserver {
  public:
    // How the display ends the process; tests put in one that records the status and returns.
    using ExitFn = std::function<void(int status)>;

    explicit TerminalView(std::unique_ptr<TermScreen> current, ExitFn exit = {});
    ~TerminalView() override;
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    // Takes over the terminal, starts the queue's first item playing (on a thread of its own, so
    // that Escape works while the renderer keeps the start waiting) and runs the event loop.
    // Ends the process; returns only when an injected ExitFn returned.
    void play_and_run_event_loop(std::shared_ptr<cast::CastQueue> queue);
    // A single cast.
    void play_and_run_event_loop(std::shared_ptr<cast::CastSession> session);
    // Remembers the status text and redraws the whole screen.
    void show_status(const std::string& status) override;
    // The end of the cast: the program ends, with status 1 and the error after lost contact.
    void cast_ended(cast::EndReason why) override;
    void show_position(const cast::PlaybackPosition& position) override;
    void show_mute(bool muted) override;
    void show_contact(bool lost) override;
    void show_volume(int level) override;
    void show_note(const std::string& text) override;
    void show_unlisted_type(const std::string& media_type, bool transcodable) override;
    // A transcoded cast's choice, or a change of it: a note (standard error had it first).
    void show_transcode_choice(const std::string& text) override;
    // A step of the start's fallback: a note, and a line on standard error. A standard error
    // that is this terminal gets the lines once the screen gives the terminal back, where they
    // stay readable (written under the full-screen display they would vanish with it); a log
    // gets each at once.
    void show_offer_step(const std::string& text) override;
    void show_item(std::size_t index, std::size_t count, const std::string& media_url) override;
    // An item of the queue that could not be cast: besides the queue's note, its error goes to
    // standard error as an offer step does, so it is still there once the program ended.
    void show_item_failed(std::size_t index, const Error& error) override;
    // The renderer restarted: "The renderer restarted" stays where notes stand, the state word
    // says "Stopped", and the key help offers "r" to resume at the position, until resumed.
    void show_restarted(std::chrono::seconds at) override;
    void show_resumed() override;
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
    // Escape, Ctrl-C: Stop (waited for as the header says), the terminal back, status 0; the
    // second time at once.
    void stop_and_exit();
    // The Stop's waiter: returns when the Stop is done or one of its bounds has passed.
    struct StopWait;
    static void wait_for_stop(const std::shared_ptr<cast::CastSession>& session, StopWait& wait);
    // The terminal back, the message on standard error, status 1.
    void fail_and_exit(const std::string& message);
    // The terminal back, then the lines held for standard error. Under fini_mu_.
    void give_back_terminal();
    void set_title(const std::string& media_url);
    // A line for standard error: at once to a log, held until the terminal is given back when
    // standard error is this terminal (see show_offer_step).
    void tell_on_stderr(const std::string& line);
    void note(const std::string& text);
    // Runs a key's session call on the key worker.
    void on_worker(std::function<void()> job);

    mutable std::shared_mutex mu_;
    std::shared_ptr<cast::CastQueue> queue_;
    std::string media_title_;
    std::string last_action_;
    cast::PlaybackPosition position_;
    bool muted_ = false;
    bool contact_lost_ = false;
    std::optional<std::chrono::seconds> restart_offer_;  // where "r" resumes
    std::string note_;
    std::chrono::steady_clock::time_point note_until_;
    // Lines for standard error held until the terminal is given back (tell_on_stderr).
    std::vector<std::string> held_lines_;

    // The observer handed to a session that has none (one made by over): it forwards to this
    // view for as long as the view lives.
    std::shared_ptr<ForwardingObserver> forward_;
    // Escape or Ctrl-C: the start's failure (a cancel) is no error then, and reports no longer
    // replace "Stopping...".
    std::atomic<bool> stopping_{false};
    std::shared_ptr<StopWait> stop_wait_;  // guarded by mu_; set by the first Escape
    std::thread stop_waiter_;              // the event loop's: started by the first Escape

    SerialExecutor keys_{kKeyQueue};  // the key worker

    std::mutex draw_mu_;  // one frame at a time, so frames never mix
    std::mutex fini_mu_;  // the first way out wins; the others wait for the process to end
    std::atomic<bool> done_{false};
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
