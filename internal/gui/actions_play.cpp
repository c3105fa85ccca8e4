// The desktop's casting engine: Play starts a cast of the chosen file or URL to the chosen
// renderer (or pauses and resumes one in progress), Pause pauses it, Stop ends it.

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>

#include "cast/request.h"
#include "cast/session.h"
#include "internal/gui/actions.h"
#include "internal/gui/media_names.h"
#include "internal/gui/subtitles_picker.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

void enable_play_pause(DesktopState& s, bool on) {
    if (QPushButton* b = s.play_pause_button) {
        post([b, on] { b->setEnabled(on); }, b);
    }
}

std::string media_text_of(DesktopState& s) {
    QLineEdit* e = s.media_text;
    if (e == nullptr) {
        return {};
    }
    return read_on_gui([e] { return e->text().toStdString(); }, e).value_or(std::string());
}

bool url_mode(DesktopState& s) {
    QCheckBox* c = s.media_from_url;
    if (c == nullptr) {
        return false;
    }
    return read_on_gui([c] { return c->isChecked(); }, c).value_or(false);
}

// The cast in progress, if any.
std::shared_ptr<cast::CastSession> cast_in_progress(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.session;
}

// Playing fails the usual way: the error in a dialog and the Play button usable again.
void give_up(DesktopState& s, const Error& err) {
    report_error(s.window, err);
    enable_play_pause(s, true);
}

// The record itself as the session's observer. The record lives as long as the process, so the
// pointer owns nothing.
std::shared_ptr<cast::CastObserver> as_observer(DesktopState& s) {
    return std::shared_ptr<cast::CastObserver>(std::shared_ptr<void>(), &s);
}

}  // namespace

void play_action(DesktopState& s) {
    enable_play_pause(s, false);

    // A cast the renderer has reported on is paused or resumed, never restarted; which of the
    // two is the session's to decide, from the renderer's own word.
    const std::string state = s.state_under_lock();
    if (state == "Playing" || state == "Paused") {
        if (auto cast = cast_in_progress(s)) {
            report_error(s.window, cast->toggle_pause());
            return;
        }
        if (state == "Paused") {
            // Nothing to resume: the stop that ended the cast has not reported yet.
            enable_play_pause(s, true);
            return;
        }
    }

    std::shared_ptr<cast::CastSession> previous;
    std::string media_file, av_transport_control_url, av_transport_event_url, rendering_control_url,
        rendering_control_scpd_url, connection_manager_url, subtitles_file;
    {
        std::lock_guard lk(s.fields_mu);
        previous = s.session;
        media_file = s.media_file;
        av_transport_control_url = s.av_transport_control_url;
        av_transport_event_url = s.av_transport_event_url;
        rendering_control_url = s.rendering_control_url;
        rendering_control_scpd_url = s.rendering_control_scpd_url;
        connection_manager_url = s.connection_manager_url;
        subtitles_file = s.subtitles_file;
    }
    if (previous) {
        previous->abandon();
    }
    const std::string typed = media_text_of(s);
    if (media_file.empty() && typed.empty()) {
        give_up(s, Error("please select a media file or enter a media URL"));
        return;
    }
    if (av_transport_control_url.empty()) {
        give_up(s, Error("please select a device"));
        return;
    }

    cast::CastRequest request{
        .media = cast::LocalFile{media_file},
        .subtitles = subtitles_file,
        .transcode = s.transcode.load(),
        .renderer = {.description_url = {},
                     .services = cast::RendererServices{
                         .av_transport_control_url = av_transport_control_url,
                         .av_transport_event_url = av_transport_event_url,
                         .rendering_control_url = rendering_control_url,
                         .rendering_control_scpd_url = rendering_control_scpd_url,
                         .udn = {},
                         .connection_manager_url = connection_manager_url}}};
    // The picker's track or the custom file, the Settings' charset and languages, the burn-in.
    request.subtitles_choice = subtitles_for_cast(s).choice;
    const bool url_mode_typed = url_mode(s);
    if (url_mode_typed) {
        request.media = cast::RemoteUrl{typed};
        std::lock_guard lk(s.fields_mu);
        s.media_file = typed;
    }
    {
        std::lock_guard lk(s.fields_mu);
        s.cast_media = url_mode_typed ? typed : base_name(media_file);
        s.cast_renderer = s.selected_device.name;
        s.cast_rendering_control_url = rendering_control_url;
    }
    show_cast_state("Starting", s);
    // The note of an earlier cast is no longer about this one; the session says it again if it
    // still applies.
    show_transcode_note(QString(), s);
    auto prepared = cast::CastSession::prepare(std::move(request));
    if (!prepared) {
        show_cast_state("Stopped", s);
        give_up(s, prepared.error());
        return;
    }
    std::shared_ptr<cast::CastSession> cast = *prepared;
    {
        std::lock_guard lk(s.fields_mu);
        s.session = cast;
        s.cast_begun = false;
    }
    if (auto st = cast->serve(as_observer(s)); !st) {
        {
            std::lock_guard lk(s.fields_mu);
            if (s.session == cast) {
                s.session.reset();
            }
        }
        show_cast_state("Stopped", s);
        give_up(s, st.error());
        return;
    }

    if (auto st = cast->play(); !st) {
        {
            std::lock_guard lk(s.fields_mu);
            if (s.session != cast) {
                // Taken away meanwhile (the renderer was found gone, or Stop was pressed): that
                // has said all there is to say.
                enable_play_pause(s, true);
                return;
            }
        }
        report_error(s.window, st.error());
        if (QListView* list = s.device_list) {
            post([list] { list->selectionModel()->clearSelection(); }, list);
        }
        {
            std::lock_guard lk(s.fields_mu);
            s.av_transport_control_url.clear();
        }
        stop_action(s);
    }
    {
        std::lock_guard lk(s.fields_mu);
        if (s.session == cast) {
            s.cast_begun = true;
        }
    }
    // On success the button stays disabled until the renderer's first report.
}

void pause_action(DesktopState& s) {
    auto cast = cast_in_progress(s);
    if (!cast) {
        return;  // nothing is cast: nothing to pause
    }
    report_error(s.window, cast->pause());
}

void stop_action(DesktopState& s) {
    enable_play_pause(s, true);
    std::shared_ptr<cast::CastSession> cast;
    {
        // Taking the cast out of the record here makes one stop of several at once the one that
        // talks to the renderer.
        std::lock_guard lk(s.fields_mu);
        if (!s.session) {
            return;
        }
        cast = std::move(s.session);
        s.session.reset();
    }
    auto st = cast->stop();
    if (!st && !s.loop_selected.load()) {
        report_error(s.window, st.error());
    }
    // What the report "Stopped" shows. The stop it would run once more has nothing left to do
    // (the cast is gone) and is left out, so that it can't meet a cast started in the meantime.
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
    show_cast_state("Stopped", s);
}

void stop_for_exit(DesktopState& s) {
    std::shared_ptr<cast::CastSession> cast;
    {
        std::lock_guard lk(s.fields_mu);
        cast = std::move(s.session);
        s.session.reset();
    }
    if (cast) {
        (void)cast->stop();
    }
}

bool cast_active(DesktopState& s) {
    return cast_in_progress(s) != nullptr;
}

void drop_cast(DesktopState& s) {
    std::shared_ptr<cast::CastSession> cast;
    {
        std::lock_guard lk(s.fields_mu);
        cast = std::move(s.session);
        s.session.reset();
    }
    if (!cast) {
        return;
    }
    // The renderer is gone: no Stop to wait for, only this side to close (and a start still
    // under way given up).
    cast->cancel_start();
    cast->abandon();
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
    show_cast_state("Stopped", s);
}

}  // namespace velza::gui
