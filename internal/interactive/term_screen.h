#pragma once
// The small screen interface the status display draws on, and its two backends: the real
// terminal (ncursesw) and an in-memory grid of cells that tests read back. The interface holds
// only what the display needs: cells with a style and an optional combining mark, a default
// style, size, clear, show, full resynchronisation, and a stream of key, resize and interrupt
// events.
//
// Threads: every backend serialises its own calls, so the ticker, the server's request threads
// and the event loop may all call in at once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velza::interactive {

// Palette index -1 is the terminal's own default colour.
struct Style {
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool blink = false;
    bool operator==(const Style&) const = default;
};

// Other is every key the display has no use for, an Alt combination (Escape and a key sent
// together) among them.
enum class Key { None, Rune, Escape, PageUp, PageDown, Left, Right, Up, Down, Other };

struct Event {
    enum class Kind { None, Key, Resize, Interrupt, Other };
    Kind kind = Kind::None;
    Key key = Key::None;
    char32_t rune = 0;  // for Key::Rune
    int signal = 0;     // for Kind::Interrupt (SIGINT, SIGTERM, SIGHUP)
};

class TermScreen {
  public:
    virtual ~TermScreen() = default;
    // Takes over the terminal.
    [[nodiscard]] virtual Status take_over_terminal() = 0;
    // Gives the terminal back as it was; safe to call more than once, also before Init.
    virtual void give_back_terminal() = 0;
    // Style for cells drawn with the default Style{} and for cleared cells.
    virtual void set_default_style(Style s) = 0;
    // {width, height} in cells.
    [[nodiscard]] virtual std::pair<int, int> size() = 0;
    virtual void clear() = 0;
    // Puts ch (with an optional combining mark, 0 for none) into one cell; off-screen is ignored.
    virtual void set_content(int col, int row, char32_t ch, char32_t combining, Style s) = 0;
    // Makes the drawing visible.
    virtual void show() = 0;
    // Repaints the whole terminal from scratch (after a resize).
    virtual void sync() = 0;
    // Waits for the next event; Kind::None when the wait ends without one.
    [[nodiscard]] virtual Event poll_event() = 0;
};

// The real terminal on standard input and output. Creation fails when no terminal description
// is known for $TERM; nothing is touched until Init.
[[nodiscard]] Result<std::unique_ptr<TermScreen>> make_ncurses_screen();

// One cell of the in-memory grid, with its style resolved against the default style.
struct Cell {
    char32_t ch = U' ';
    char32_t combining = 0;
    Style style;
    bool operator==(const Cell&) const = default;
};

// An in-memory terminal: drawing goes to a back buffer that Show copies to the visible frame,
// as a real terminal would show it. Tests push events and read the visible frame.
class CellGrid : public TermScreen {
  public:
    CellGrid(int width, int height);

    Status take_over_terminal() override;
    void give_back_terminal() override;
    void set_default_style(Style s) override;
    std::pair<int, int> size() override;
    void clear() override;
    void set_content(int col, int row, char32_t ch, char32_t combining, Style s) override;
    void show() override;
    void sync() override;
    // Blocks until an event is pushed or 100 ms pass.
    Event poll_event() override;

    // Test controls.
    void push_event(Event e);
    void resize(int width, int height);             // also queues a resize event
    void fail_next_take_over(std::string message);  // the next Init fails with this message

    // What the terminal shows now.
    [[nodiscard]] Cell cell_at(int col, int row) const;
    // The visible characters of a row from `col`, `len` cells long, as UTF-8.
    [[nodiscard]] std::string text_at(int col, int row, int len) const;
    [[nodiscard]] std::string row_text(int row) const;
    [[nodiscard]] bool initialised() const;
    [[nodiscard]] bool finished() const;
    [[nodiscard]] int shows() const;
    [[nodiscard]] int syncs() const;
    // Waits until the visible frame satisfies pred; false on time-out.
    bool wait_for(const std::function<bool(const CellGrid&)>& pred,
                  std::chrono::milliseconds timeout);

  private:
    [[nodiscard]] Cell cell_at_locked(int col, int row) const;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    int w_, h_;
    Style default_;
    std::vector<Cell> back_, front_;
    std::deque<Event> events_;
    std::optional<std::string> init_fault_;
    bool initialised_ = false;
    bool finished_ = false;
    int shows_ = 0;
    int syncs_ = 0;
};

// UTF-8 of one code point.
[[nodiscard]] std::string utf8(char32_t c);

}  // namespace velza::interactive
