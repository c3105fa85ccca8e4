// The status display of the command-line mode: layout, keys, ticker and the ways out.

#include "internal/interactive/terminal_view.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "cast/media_time.h"
#include "internal/interactive/position_line.h"
#include "utils/private_files.h"

namespace velza::interactive {
namespace {

void default_exit(int status) {
    std::fflush(nullptr);
    // A cast's private files (burned-in subtitles) go with it; _Exit would leave them.
    utils::remove_private_dirs();
    // Not exit(): other threads (the server, the ticker, renewal timers) are still running, and
    // tearing down static objects under them can crash or hang a process that is done anyway.
    std::_Exit(status);
}

// One code point from the front of s; an invalid byte reads as U+FFFD and is consumed alone.
char32_t next_rune(std::string_view& s) {
    // s must not be empty. The lead byte gives the sequence length; 0 marks a byte that cannot
    // start one.
    auto b = static_cast<unsigned char>(s[0]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || static_cast<int>(s.size()) < len) {
        s.remove_prefix(1);
        return len == 1 ? b : U'\uFFFD';
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. C3 A9 gives
    // 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) {
        auto cb = static_cast<unsigned char>(s[i]);
        if ((cb >> 6) != 0x2) {
            // Drops the lead byte alone, so the byte that broke the sequence is read afresh as a
            // possible start.
            s.remove_prefix(1);
            return U'\uFFFD';
        }
        c = (c << 6) | (cb & 0x3F);
    }
    // Smallest code point for each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes must reach.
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

// Columns a character takes, from 0 to 2. wcwidth() depends on LC_CTYPE, so register_encodings()
// has to run before the first drawing. Unprintable characters, for which it returns -1, count as
// 0.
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
        // The same locale goes by either spelling depending on the system. Only LC_CTYPE changes;
        // the other categories keep what the environment chose.
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
            std::setlocale(LC_CTYPE, "C.utf8");
        }
    }
}

// Forwards a session's notices to a view that may go first: the view detaches it on its way out.
class ForwardingObserver : public cast::CastObserver {
  public:
    explicit ForwardingObserver(TerminalView* view) : view_(view) {}
    void detach() {
        std::lock_guard lk(mu_);
        view_ = nullptr;
    }
    void show_status(const std::string& s) override {
        with([&](TerminalView& v) { v.show_status(s); });
    }
    void cast_ended(cast::EndReason why) override {
        with([&](TerminalView& v) { v.cast_ended(why); });
    }
    void show_position(const cast::PlaybackPosition& p) override {
        with([&](TerminalView& v) { v.show_position(p); });
    }
    void show_mute(bool m) override {
        with([&](TerminalView& v) { v.show_mute(m); });
    }
    void show_contact(bool lost) override {
        with([&](TerminalView& v) { v.show_contact(lost); });
    }
    void show_volume(int level) override {
        with([&](TerminalView& v) { v.show_volume(level); });
    }
    void show_note(const std::string& text) override {
        with([&](TerminalView& v) { v.show_note(text); });
    }
    void show_unlisted_type(const std::string& type, bool transcodable) override {
        with([&](TerminalView& v) { v.show_unlisted_type(type, transcodable); });
    }
    void show_transcode_choice(const std::string& text) override {
        with([&](TerminalView& v) { v.show_transcode_choice(text); });
    }
    void show_offer_step(const std::string& text) override {
        with([&](TerminalView& v) { v.show_offer_step(text); });
    }
    void show_item(std::size_t i, std::size_t n, const std::string& url) override {
        with([&](TerminalView& v) { v.show_item(i, n, url); });
    }
    void show_item_failed(std::size_t i, const Error& error) override {
        with([&](TerminalView& v) { v.show_item_failed(i, error); });
    }
    void show_restarted(std::chrono::seconds at) override {
        with([&](TerminalView& v) { v.show_restarted(at); });
    }
    void show_resumed() override {
        with([&](TerminalView& v) { v.show_resumed(); });
    }

  private:
    // mu_ stays locked while f runs, which keeps the view alive for the whole call. The mutex is
    // not recursive, so a view method must not raise another notice through this observer on the
    // same thread.
    template <typename F>
    void with(F f) {
        std::lock_guard lk(mu_);
        if (view_ != nullptr) {
            f(*view_);
        }
    }
    std::mutex mu_;
    TerminalView* view_;  // guarded by mu_
};

// An empty exit function selects default_exit. One that returns is allowed for, which is why
// callers of end() still return or leave their loop.
TerminalView::TerminalView(std::unique_ptr<TermScreen> current, ExitFn exit)
    : terminal(std::move(current)), exit_(exit ? std::move(exit) : ExitFn(default_exit)) {}

// What the first Escape starts: the Stop on a thread of its own, which may outlive the view (a
// renderer that never answers), and the waiter that ends the program.
struct TerminalView::StopWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;       // guarded by mu: the Stop returned
    bool abandoned = false;  // guarded by mu: the view goes away, the waiter with it
    void set(bool StopWait::*flag) {
        std::lock_guard lk(mu);
        this->*flag = true;
        cv.notify_all();
    }
};

TerminalView::~TerminalView() {
    if (forward_) {
        forward_->detach();
    }
    if (mute_poll_) {
        mute_poll_->stop();
    }
    std::shared_ptr<StopWait> wait;
    {
        std::shared_lock lk(mu_);
        wait = stop_wait_;
    }
    if (wait) {
        wait->set(&StopWait::abandoned);
    }
    if (stop_waiter_.joinable()) {
        stop_waiter_.join();
    }
    // Keys not yet handled are dropped; one being handled is waited for.
    keys_.close(SerialExecutor::Pending::Drop);
    keys_.join();
}

void TerminalView::on_worker(std::function<void()> job) {
    // A refused key (kKeyQueue keys already wait) is dropped, as a key pressed too often.
    (void)keys_.post(std::move(job));
}

std::string TerminalView::last_action() const {
    std::shared_lock lk(mu_);
    return last_action_;
}

void TerminalView::set_last_action(const std::string& text) {
    std::unique_lock lk(mu_);
    last_action_ = text;
}

// Null before a queue is set, and possibly when the queue has no current item, so callers check.
// The copied pointer keeps the queue alive after mu_ is released.
std::shared_ptr<cast::CastSession> TerminalView::session() const {
    std::shared_ptr<cast::CastQueue> q;
    {
        std::shared_lock lk(mu_);
        q = queue_;
    }
    return q ? q->current() : nullptr;
}

// Shows the URL's path without its leading slashes: "/media/film.mp4" becomes "media/film.mp4".
// Text that does not parse as a URL is shown whole.
void TerminalView::set_title(const std::string& media_url) {
    std::string title = media_url;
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

void TerminalView::end(int status) {
    // Set before the exit function, so that if it returns the event loop ends and later ways out
    // do nothing.
    done_ = true;
    exit_(status);
}

void TerminalView::play_and_run_event_loop(std::shared_ptr<cast::CastSession> session) {
    forward_ = std::make_shared<ForwardingObserver>(this);
    // Observing starts before playback, so the first status notices are not missed.
    session->observe(forward_);
    play_and_run_event_loop(cast::CastQueue::of(std::move(session)));
}

void TerminalView::play_and_run_event_loop(std::shared_ptr<cast::CastQueue> queue) {
    {
        std::unique_lock lk(mu_);
        queue_ = queue;
    }
    mute_poll_ = std::make_unique<Ticker>(std::chrono::seconds(1), [this] { redraw(); });
    if (auto s = queue->current()) {
        set_title(s->media_url());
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

    // The start runs as a key's job does: the event loop stays free for Escape and Ctrl-C,
    // which cancel it at once.
    on_worker([this, queue] {
        if (auto st = queue->play(); !st && !stopping_) {
            fail_and_exit(st.error().message());
        }
    });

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
                if (ev.signal == SIGINT) {
                    // Ctrl-C is how a terminal user says stop: the same as Escape.
                    stop_and_exit();
                    break;
                }
                // Interrupted from outside: the terminal is given back; the renderer is left
                // as it is, as with any interrupted program.
                {
                    std::lock_guard lk(fini_mu_);
                    give_back_terminal();
                    end(128 + ev.signal);
                }
                break;
            case Event::Kind::Other:
                break;
        }
    }
}

void TerminalView::show_status(const std::string& status) {
    // Once Escape was pressed the screen says "Stopping..." until the program ends.
    if (stopping_) {
        return;
    }
    set_last_action(status);
    redraw();
}

void TerminalView::show_position(const cast::PlaybackPosition& position) {
    {
        // The block ends before redraw(), which locks mu_ itself; calling it with the lock held
        // would deadlock. The other setters follow the same pattern.
        std::unique_lock lk(mu_);
        position_ = position;
    }
    redraw();
}

void TerminalView::show_mute(bool muted) {
    {
        std::unique_lock lk(mu_);
        muted_ = muted;
    }
    redraw();
}

void TerminalView::show_contact(bool lost) {
    {
        std::unique_lock lk(mu_);
        contact_lost_ = lost;
    }
    redraw();
}

void TerminalView::show_volume(int level) {
    note("Volume " + std::to_string(level));
}

void TerminalView::show_note(const std::string& text) {
    // A note can quote an error that carries a renderer's text.
    note(printable_text(text));
}

std::string unlisted_type_line(const std::string& media_type, bool transcodable) {
    // A file of no known kind is announced as "/", which no renderer lists: the news is that
    // its type is unknown, not that the renderer lacks "/".
    if (media_type == "/") {
        return "the type of the media is unknown; the renderer may not play it";
    }
    std::string line = "the renderer does not list " + media_type + " as playable";
    if (transcodable) {
        line += "; try -tc to transcode";
    }
    return line;
}

void TerminalView::show_unlisted_type(const std::string& media_type, bool transcodable) {
    note(unlisted_type_line(media_type, transcodable));
}

void TerminalView::show_transcode_choice(const std::string& text) {
    show_note(text);
}

void TerminalView::show_offer_step(const std::string& text) {
    const std::string line = printable_text(text);
    tell_on_stderr(line);
    note(line);
}

void TerminalView::show_item_failed(std::size_t, const Error& error) {
    // The queue's note passes with the screen; without this line a queue whose last item could
    // not be cast would end as if it had played, without a word of why.
    tell_on_stderr(printable_text(error.message()));
}

void TerminalView::tell_on_stderr(const std::string& line) {
    if (::isatty(STDERR_FILENO) == 0) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    } else {
        std::unique_lock lk(mu_);
        held_lines_.push_back(line);
    }
}

void TerminalView::give_back_terminal() {
    terminal->give_back_terminal();
    std::vector<std::string> lines;
    {
        std::unique_lock lk(mu_);
        lines.swap(held_lines_);
    }
    for (const auto& line : lines) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

// There is one slot for notes: a new one replaces the old and starts its own kNoteTime.
void TerminalView::note(const std::string& text) {
    {
        std::unique_lock lk(mu_);
        note_ = text;
        note_until_ = std::chrono::steady_clock::now() + kNoteTime;
    }
    redraw();
}

void TerminalView::show_restarted(std::chrono::seconds at) {
    {
        std::unique_lock lk(mu_);
        restart_offer_ = at;
    }
    if (!stopping_) {
        set_last_action("Stopped");
    }
    redraw();
}

void TerminalView::show_resumed() {
    {
        std::unique_lock lk(mu_);
        restart_offer_.reset();
    }
    redraw();
}

void TerminalView::show_item(std::size_t, std::size_t, const std::string& media_url) {
    set_title(media_url);
    {
        std::unique_lock lk(mu_);
        position_ = {};
        restart_offer_.reset();
    }
    if (!stopping_) {
        set_last_action(std::string(kWaitingForStatus));
    }
    redraw();
}

void TerminalView::redraw() {
    std::lock_guard dl(draw_mu_);
    std::string title, text, note;
    cast::PlaybackPosition position;
    bool muted, lost, queue;
    std::optional<std::chrono::seconds> offer;
    {
        std::shared_lock lk(mu_);
        title = "Title: " + media_title_;
        text = last_action_;
        position = position_;
        muted = muted_;
        lost = contact_lost_;
        offer = restart_offer_;
        if (std::chrono::steady_clock::now() < note_until_) {
            note = note_;
        }
        queue = queue_ && queue_->size() > 1;
    }
    auto [w, h] = terminal->size();
    int cx = w / 2;
    int cy = h / 2;
    terminal->clear();
    draw_text(cx - byte_len(title) / 2, cy - 2, kDefaultStyle, title);
    // The words of a wait blink; the renderer's state is bold.
    const bool waiting = text == kWaitingForStatus || text == kStopping;
    draw_text(cx - byte_len(text) / 2, cy, waiting ? kAlertStyle : kStatusStyle, text);
    std::string where = position_line(position.elapsed, position.duration, w);
    draw_text(cx - byte_len(where) / 2, cy + 1, kDefaultStyle, where);
    draw_text(1, 1, kDefaultStyle, "Press ESC to stop and exit.");
    if (muted) {
        draw_text(cx - 2, cy + 2, kAlertStyle, "MUTED");
    }
    // Lost contact stays for as long as it lasts; other notes pass.
    if (lost) {
        draw_text(cx - byte_len(kLostContact) / 2, cy + 3, kAlertStyle, kLostContact);
    } else if (offer) {
        draw_text(cx - byte_len(kRendererRestarted) / 2, cy + 3, kAlertStyle, kRendererRestarted);
    } else if (!note.empty()) {
        draw_text(cx - byte_len(note) / 2, cy + 3, kDefaultStyle, note);
    }
    draw_text(cx - 8, cy + 4, kDefaultStyle, "\"p\" (Play/Pause)");
    draw_text(cx - 8, cy + 6, kDefaultStyle, "\"m\" (Mute/Unmute)");
    draw_text(cx - 19, cy + 8, kDefaultStyle, "\"Page Up\" \"Page Down\" (Volume Up/Down)");
    // Under the volume help and starting where it starts.
    std::string help(kSeekHelp);
    if (queue) {
        help += "  ";
        help += kNextHelp;
    }
    draw_text(cx - 19, cy + 10, kDefaultStyle, help);
    if (offer) {
        draw_text(cx - 19, cy + 11, kDefaultStyle,
                  "\"r\" (Resume at " + cast::format_media_time(*offer) + ")");
    }
    terminal->show();
}

// Advances by display width: after a double-width character at column 10 the next goes to column
// 12, leaving the covered cell alone.
void TerminalView::draw_text(int x, int y, Style style, std::string_view text) {
    while (!text.empty()) {
        char32_t c = next_rune(text);
        int w = display_width(c);
        if (w == 0) {
            // A character of no width gets a cell of its own, carried by a space, so x still moves
            // on.
            terminal->set_content(x, y, U' ', c, style);
            w = 1;
        } else {
            terminal->set_content(x, y, c, 0, style);
        }
        x += w;
    }
}

void TerminalView::cast_ended(cast::EndReason why) {
    if (why == cast::EndReason::LostContact || why == cast::EndReason::MediaFailed) {
        auto s = session();
        auto err = s ? s->lost_contact_error() : std::nullopt;
        fail_and_exit(err ? err->message()
                          : std::string(why == cast::EndReason::LostContact
                                            ? "lost contact with the renderer"
                                            : "the media could not be played"));
        return;
    }
    playback_ended();
}

void TerminalView::playback_ended() {
    std::lock_guard lk(fini_mu_);
    if (done_) {
        return;
    }
    give_back_terminal();
    end(0);
}

void TerminalView::fail_and_exit(const std::string& message) {
    std::lock_guard lk(fini_mu_);
    if (done_) {
        return;
    }
    // Give the terminal back first, or the message would land inside the full-screen display
    // and vanish with it.
    give_back_terminal();
    std::fprintf(stderr, "%s\n", message.c_str());
    end(1);
}

void TerminalView::stop_and_exit() {
    if (stopping_.exchange(true)) {
        // Asked twice: the user will not wait for the renderer any longer.
        playback_ended();
        return;
    }
    std::shared_ptr<cast::CastQueue> q;
    {
        std::shared_lock lk(mu_);
        q = queue_;
    }
    auto s = q ? q->current() : nullptr;
    if (!q) {
        playback_ended();
        return;
    }
    if (s) {
        s->cancel_start();
    }
    set_last_action(std::string(kStopping));
    redraw();
    auto wait = std::make_shared<StopWait>();
    {
        std::unique_lock lk(mu_);
        stop_wait_ = wait;
    }
    // The Stop talks to the renderer for as long as its own bounds allow; the process may end
    // before it returns, so it holds nothing of the view.
    std::thread([q, wait] {
        (void)q->stop();
        wait->set(&StopWait::done);
    }).detach();
    stop_waiter_ = std::thread([this, s, wait] {
        wait_for_stop(s, *wait);
        bool abandoned;
        {
            std::lock_guard lk(wait->mu);
            abandoned = wait->abandoned;
        }
        if (!abandoned) {
            playback_ended();
        }
    });
}

void TerminalView::wait_for_stop(const std::shared_ptr<cast::CastSession>& session,
                                 StopWait& wait) {
    using std::chrono::steady_clock;
    const auto pressed = steady_clock::now();
    const auto bound = pressed + kStopBound;
    std::unique_lock lk(wait.mu);
    while (!wait.done && !wait.abandoned) {
        const auto now = steady_clock::now();
        // A renderer that keeps answering (the poll's questions, which go on while the Stop is
        // retried, and its own reports) is given the time the retries take; one that went
        // quiet gets kStopWait after its last word, and no less than that after Escape.
        auto heard = pressed;
        if (session) {
            heard = std::max(heard, now - session->silent_for());
        }
        const auto until = std::min(bound, heard + kStopWait);
        if (now >= until) {
            return;
        }
        wait.cv.wait_until(lk, until);
    }
}

void TerminalView::handle_key_event(const Event& ev) {
    if (ev.kind != Event::Kind::Key) {
        return;
    }
    if (ev.key == Key::Escape) {
        stop_and_exit();
        return;
    }
    auto t = session();
    if (!t) {
        return;
    }
    std::optional<std::chrono::seconds> seek;
    switch (ev.key) {
        case Key::Left:
            seek = std::chrono::seconds(-10);
            break;
        case Key::Right:
            seek = std::chrono::seconds(10);
            break;
        case Key::Down:
            seek = std::chrono::seconds(-60);
            break;
        case Key::Up:
            seek = std::chrono::seconds(60);
            break;
        default:
            break;
    }
    if (seek) {
        on_worker([t, by = *seek] { (void)t->seek_by(by); });
        return;
    }
    if (ev.key == Key::PageUp || ev.key == Key::PageDown) {
        const int step = ev.key == Key::PageUp ? 1 : -1;
        on_worker([t, step] { (void)t->step_volume(step); });
        return;
    }
    if (ev.key != Key::Rune) {
        return;
    }
    if (ev.rune == U'm') {
        on_worker([t] { (void)t->toggle_mute(); });
        return;
    }
    if (ev.rune == U'p') {
        on_worker([t] { (void)t->toggle_pause(); });
        return;
    }
    if (ev.rune == U'r') {
        bool offered;
        {
            std::shared_lock lk(mu_);
            offered = restart_offer_.has_value();
        }
        if (offered) {
            on_worker([this, t] {
                if (auto st = t->resume_after_restart(); !st) {
                    show_note(st.error().message());
                }
            });
        }
        return;
    }
    if (ev.rune == U'n') {
        std::shared_ptr<cast::CastQueue> q;
        {
            std::shared_lock lk(mu_);
            q = queue_;
        }
        if (q) {
            on_worker([q] { q->skip(); });
        }
    }
}

// Fails when the terminal description cannot be found, with one general message in place of the
// cause. The terminal itself is untouched until play_and_run_event_loop().
Result<std::shared_ptr<TerminalView>> make_terminal_view() {
    auto cur = make_ncurses_screen();
    if (!cur) {
        return fail("can't start new interactive screen");
    }
    return std::make_shared<TerminalView>(std::move(*cur));
}

}  // namespace velza::interactive
