// The in-memory terminal that the display tests draw on.

#include <utility>

#include "base/text.h"
#include "internal/interactive/term_screen.h"

namespace velza::interactive {

// Keeps a terminal in memory as two buffers of cells. Drawing lands in the back buffer, and show()
// or sync() copies it whole to the front buffer, which the reading methods look at. Pushed events
// wait in a queue for poll_event(). Drawing and show() take effect only between
// take_over_terminal() and give_back_terminal(). One mutex guards all this state, and one
// condition variable serves both event and frame waiters.
std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

CellGrid::CellGrid(int width, int height)
    : w_(width), h_(height), back_(width * height), front_(width * height) {}

Status CellGrid::take_over_terminal() {
    std::lock_guard lk(mu_);
    if (init_fault_) {
        return fail(*init_fault_);
    }
    initialised_ = true;
    return {};
}

// Without an earlier take-over this leaves finished_ false, so a test can tell a display that
// ended from one that never began.
void CellGrid::give_back_terminal() {
    std::lock_guard lk(mu_);
    if (initialised_) {
        finished_ = true;
    }
    cv_.notify_all();
}

void CellGrid::set_default_style(Style s) {
    std::lock_guard lk(mu_);
    default_ = s;
}

std::pair<int, int> CellGrid::size() {
    std::lock_guard lk(mu_);
    return {w_, h_};
}

void CellGrid::clear() {
    std::lock_guard lk(mu_);
    for (auto& c : back_) {
        c = Cell{U' ', 0, default_};
    }
}

void CellGrid::set_content(int col, int row, char32_t ch, char32_t combining, Style s) {
    std::lock_guard lk(mu_);
    // Like the real terminal, nothing is drawn before Init or after playback_ended.
    if (!initialised_ || finished_ || col < 0 || row < 0 || col >= w_ || row >= h_) {
        return;
    }
    // Cells are stored row by row: at width 80, column 5 of row 2 is index 165. The default style
    // is resolved here, so changing it later leaves drawn cells alone.
    back_[row * w_ + col] = Cell{ch, combining, s == Style{} ? default_ : s};
}

void CellGrid::show() {
    {
        std::lock_guard lk(mu_);
        if (!initialised_ || finished_) {
            return;
        }
        front_ = back_;
        ++shows_;
    }
    cv_.notify_all();
}

void CellGrid::sync() {
    {
        std::lock_guard lk(mu_);
        front_ = back_;
        ++syncs_;
    }
    cv_.notify_all();
}

Event CellGrid::poll_event() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return !events_.empty(); });
    if (events_.empty()) {
        return {};
    }
    Event e = events_.front();
    events_.pop_front();
    return e;
}

void CellGrid::push_event(Event e) {
    {
        std::lock_guard lk(mu_);
        events_.push_back(e);
    }
    // Wakes all waiters, since frame waiters share cv_ and a single wake-up could go to one of
    // them.
    cv_.notify_all();
}

void CellGrid::resize(int width, int height) {
    {
        std::lock_guard lk(mu_);
        w_ = width;
        h_ = height;
        back_.assign(width * height, Cell{U' ', 0, default_});
        front_ = back_;
        events_.push_back(Event{.kind = Event::Kind::Resize});
    }
    cv_.notify_all();
}

void CellGrid::fail_next_take_over(std::string message) {
    std::lock_guard lk(mu_);
    init_fault_ = std::move(message);
}

// The caller must hold mu_. Off-grid positions read as a blank cell, so text_at() pads with spaces
// past the right edge.
Cell CellGrid::cell_at_locked(int col, int row) const {
    if (col < 0 || row < 0 || col >= w_ || row >= h_) {
        return {};
    }
    return front_[row * w_ + col];
}

Cell CellGrid::cell_at(int col, int row) const {
    std::lock_guard lk(mu_);
    return cell_at_locked(col, row);
}

std::string CellGrid::text_at(int col, int row, int len) const {
    std::lock_guard lk(mu_);
    std::string out;
    for (int i = 0; i < len; ++i) {
        Cell c = cell_at_locked(col + i, row);
        out += utf8(c.ch);
        if (c.combining != 0) {
            out += utf8(c.combining);
        }
    }
    return out;
}

std::string CellGrid::row_text(int row) const {
    int w;
    {
        // The lock is released before text_at() takes it again; mu_ is not recursive.
        std::lock_guard lk(mu_);
        w = w_;
    }
    return text_at(0, row, w);
}

bool CellGrid::initialised() const {
    std::lock_guard lk(mu_);
    return initialised_;
}

bool CellGrid::finished() const {
    std::lock_guard lk(mu_);
    return finished_;
}

int CellGrid::shows() const {
    std::lock_guard lk(mu_);
    return shows_;
}

int CellGrid::syncs() const {
    std::lock_guard lk(mu_);
    return syncs_;
}

bool CellGrid::wait_for(const std::function<bool(const CellGrid&)>& pred,
                        std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs without mu_ held because the accessors it calls lock it themselves. A change
    // between the check and the wait could go unnoticed, so the wait is cut into 20 ms slices.
    while (!pred(*this)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace velza::interactive
