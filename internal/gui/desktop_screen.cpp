// The desktop's side of the cast observer: the renderer's reports keep the Play/Pause button
// and the state word current, and the end of playback moves on to the next file or loops.

#include <QLabel>
#include <QMainWindow>

#include "base/serial_executor.h"
#include "internal/gui/actions.h"
#include "internal/gui/position_bar.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

SerialExecutor& worker() {
    // Never destroyed: its thread may still run while the process ends.
    static auto* w = new SerialExecutor;
    return *w;
}

}  // namespace

void run_in_order(std::function<void()> work) {
    // A full queue (a thousand follow-ups waiting) means the renderer has held them up for long;
    // one more stop or next file dropped then is no loss.
    (void)worker().post(std::move(work));
}

void DesktopState::show_status(const std::string& status) {
    if (status == "Paused") {
        set_play_pause_view("Play", *this);
        set_state_under_lock("Paused");
        show_cast_state("Paused", *this);
    } else if (status == "Playing") {
        set_play_pause_view("Pause", *this);
        set_state_under_lock("Playing");
        show_cast_state("Playing", *this);
    } else if (status == "Showing") {
        // A picture on the renderer's screen: the cast stays until it is stopped (or its slide
        // time in a folder play is over), whatever the renderer reported.
        set_state_under_lock("Showing");
        show_cast_state("Showing", *this);
    } else if (status == "Stopped") {
        set_play_pause_view("Play", *this);
        set_state_under_lock("Stopped");
        show_cast_state("Stopped", *this);
        run_in_order([this] { end_item_action(*this); });
    } else {
        show_information(window, "?", "Unknown callback value");
    }
}

void DesktopState::show_position(const cast::PlaybackPosition& p) {
    if (PositionBar* bar = position_bar) {
        post([bar, p] { bar->show_position(p.elapsed, p.duration); }, bar);
    }
}

void DesktopState::show_seekable(bool seekable) {
    if (PositionBar* bar = position_bar) {
        post([bar, seekable] { bar->set_seekable(seekable); }, bar);
    }
}

void DesktopState::show_unlisted_type(const std::string& media_type, bool transcodable) {
    show_transcode_note(unlisted_type_note(media_type, transcodable), *this);
}

void DesktopState::show_transcode_choice(const std::string& text) {
    show_transcode_note(QString::fromStdString(text), *this);
}

void DesktopState::show_offer_step(const std::string& text) {
    std::string media, renderer;
    {
        std::lock_guard lk(fields_mu);
        media = cast_media;
        renderer = cast_renderer;
    }
    if (QLabel* line = now_playing_label) {
        post([line, shown = now_playing_line(media, renderer, text)] { line->setText(shown); },
             line);
    }
}

void DesktopState::cast_ended(cast::EndReason why) {
    // The row says nothing once no cast plays; the next cast may seek again.
    if (PositionBar* bar = position_bar) {
        post(
            [bar] {
                bar->show_position(std::nullopt, std::nullopt);
                bar->set_seekable(true);
            },
            bar);
    }
    if (why != cast::EndReason::Stopped) {
        // The queue ended by itself (its last item, or the renderer lost): what a stop shows.
        set_play_pause_view("Play", *this);
        set_state_under_lock("Stopped");
        show_cast_state("Stopped", *this);
    }
}

}  // namespace velza::gui
