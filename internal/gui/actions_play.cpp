// The desktop's casting engine: Play starts a cast of the chosen file or URL to the chosen
// renderer (or pauses and resumes one in progress), Pause pauses it, Stop ends it.

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <atomic>

#include "cast/queue.h"
#include "cast/request.h"
#include "cast/session.h"
#include "internal/gui/actions.h"
#include "internal/gui/media_names.h"
#include "internal/gui/restart_offer.h"
#include "internal/gui/subtitles_picker.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

void enable_play_pause(DesktopState& s, bool on) {
    if (QPushButton* b = s.play_pause_button) {
        post([b, on] { set_play_pause_enabled(b, on); }, b);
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

// The request for the chosen media, renderer and options, or the error that stops a cast of
// them ("please select ..."); the cast's names for the now-playing line are set with it. With
// `instead`, the request for that media and subtitles file in place of the chosen ones, and
// nothing of the record set (a look ahead).
Result<cast::CastRequest> request_from_choice(DesktopState& s,
                                              const MediaChoice* instead = nullptr) {
    std::string media_file, av_transport_control_url, av_transport_event_url, rendering_control_url,
        rendering_control_scpd_url, rendering_control_event_url, connection_manager_url,
        subtitles_file, description_url, udn;
    // Who the renderer is, as its description said when it was chosen: its profile shapes the cast.
    soapcalls::DeviceIdentity identity;
    {
        std::lock_guard lk(s.fields_mu);
        if (s.chosen) {
            identity = s.chosen->services().identity;
        }
        media_file = s.media_file;
        av_transport_control_url = s.av_transport_control_url;
        av_transport_event_url = s.av_transport_event_url;
        rendering_control_url = s.rendering_control_url;
        rendering_control_scpd_url = s.rendering_control_scpd_url;
        rendering_control_event_url = s.rendering_control_event_url;
        connection_manager_url = s.connection_manager_url;
        subtitles_file = s.subtitles_file;
        if (instead != nullptr) {
            media_file = instead->media_file;
            subtitles_file = instead->subtitles_file;
        }
        // Kept by the cast to find the renderer again after it restarted.
        description_url = s.selected_device.addr;
        udn = s.selected_device.udn;
    }
    const bool url_mode_typed = url_mode(s);
    // In URL mode the entry holds the URL; otherwise it names the chosen file.
    const std::string typed = media_text_of(s);
    if (media_file.empty() && typed.empty()) {
        return fail("please select a media file or enter a media URL");
    }
    if (av_transport_control_url.empty()) {
        return fail("please select a device");
    }

    cast::CastRequest request{
        .media = cast::LocalFile{media_file},
        .subtitles = subtitles_file,
        .transcode = s.transcode.load(),
        .renderer = {.description_url = description_url,
                     .services = cast::RendererServices{
                         .av_transport_control_url = av_transport_control_url,
                         .av_transport_event_url = av_transport_event_url,
                         .rendering_control_url = rendering_control_url,
                         .rendering_control_scpd_url = rendering_control_scpd_url,
                         .rendering_control_event_url = rendering_control_event_url,
                         .udn = udn,
                         .connection_manager_url = connection_manager_url,
                         .identity = identity}}};
    // The picker's track or the custom file, the Settings' charset and languages, the burn-in.
    request.subtitles_choice = subtitles_for_cast(s).choice;
    if (instead != nullptr) {
        // The next file's offers hold no track of its own yet: a track is picked after its probe.
        request.subtitles_choice.track.clear();
        return request;
    }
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
    return request;
}

// What follows a file whose media ended, by "Auto-Select Next File" and "Loop Selected" as they
// stand then: the same file, the next of its folder (chosen in the window as well), or nothing.
// `starting`: it is about to start (the renderer plays it already otherwise, handed over ahead,
// and its own reports give the state word). On the queue's thread.
std::optional<cast::CastRequest> next_request(DesktopState& s, bool starting = true) {
    const cast::FollowOn rule{.next_file = s.auto_next.load(), .loop = s.loop_selected.load()};
    switch (cast::follow_on_step(rule, rule.next_file && last_media_of_folder(s))) {
        case cast::FollowStep::End:
            return std::nullopt;
        case cast::FollowStep::Next:
            (void)select_next_media(s);
            break;
        case cast::FollowStep::Again:
            break;
    }
    auto request = request_from_choice(s);
    if (!request) {
        report_error(s.window, request.error());
        return std::nullopt;
    }
    // The note of the file before is no longer about this one.
    show_transcode_note(QString(), s);
    show_cast_state(starting ? std::string("Starting") : s.state_under_lock(), s);
    return std::move(*request);
}

// What next_request would give now, choosing nothing in the window: for a hand-over to the
// renderer before the media ends. On the queue's thread.
std::optional<cast::CastRequest> peek_request(DesktopState& s) {
    const cast::FollowOn rule{.next_file = s.auto_next.load(), .loop = s.loop_selected.load()};
    std::optional<MediaChoice> next;
    if (rule.next_file) {
        next = peek_next_media(s);
    }
    const cast::FollowStep step = cast::follow_on_step(rule, next && next->went_round);
    if (step == cast::FollowStep::End) {
        return std::nullopt;
    }
    // Next without a next file casts the chosen one again, as next_request does.
    const MediaChoice* instead = step == cast::FollowStep::Next && next ? &*next : nullptr;
    MediaChoice again;
    if (instead == nullptr) {
        if (url_mode(s)) {
            return std::nullopt;  // a URL is cast again from its start, not handed over
        }
        std::lock_guard lk(s.fields_mu);
        again.media_file = s.media_file;
        again.subtitles_file = s.subtitles_file;
    }
    auto request = request_from_choice(s, instead != nullptr ? instead : &again);
    if (!request) {
        return std::nullopt;
    }
    if (instead == nullptr) {
        // The same file keeps the track chosen for it.
        request->subtitles_choice = subtitles_for_cast(s).choice;
    }
    return std::move(*request);
}

// The observer of one queue: passes every notice on to the record, and keeps the record's
// session on the queue's current item. A queue that is no longer the record's (stopped, replaced)
// changes nothing of the record's cast. Every kind of notice is passed on, as the queue's own relay
// does.
class QueueWatch : public cast::CastObserver {
  public:
    // halted: set when an item could not be cast, after which nothing more follows.
    QueueWatch(DesktopState& s, std::weak_ptr<cast::CastQueue> queue,
               std::shared_ptr<std::atomic<bool>> halted)
        : s_(s), queue_(std::move(queue)), halted_(std::move(halted)) {}

    void show_status(const std::string& status) override { s_.show_status(status); }
    void cast_ended(cast::EndReason why) override {
        close_resume_offer(s_);
        {
            std::lock_guard lk(s_.fields_mu);
            if (is_current_locked()) {
                s_.queue.reset();
                s_.session.reset();
            } else if (s_.queue) {
                return;  // another cast has begun since: the window is about that one
            }
        }
        s_.cast_ended(why);
    }
    void show_position(const cast::PlaybackPosition& p) override { s_.show_position(p); }
    void show_mute(bool muted) override { s_.show_mute(muted); }
    void show_contact(bool lost) override { s_.show_contact(lost); }
    void show_seekable(bool seekable) override { s_.show_seekable(seekable); }
    void show_volume(int level) override { s_.show_volume(level); }
    void follow_volume(int level) override { s_.show_volume(level); }
    void show_note(const std::string& text) override { s_.show_note(text); }
    void show_unlisted_type(const std::string& type, bool transcodable) override {
        s_.show_unlisted_type(type, transcodable);
    }
    void show_transcode_choice(const std::string& text) override { s_.show_transcode_choice(text); }
    void show_restarted(std::chrono::seconds at) override {
        std::shared_ptr<cast::CastSession> session;
        {
            std::lock_guard lk(s_.fields_mu);
            auto q = queue_.lock();
            if (!q || !is_current_locked()) {
                return;
            }
            session = q->current();
        }
        offer_resume(s_, std::move(session), at);
    }
    void show_resumed() override { close_resume_offer(s_); }
    void show_offer_step(const std::string& text) override { s_.show_offer_step(text); }
    void show_item(std::size_t index, std::size_t count, const std::string& url) override {
        close_resume_offer(s_);
        {
            std::lock_guard lk(s_.fields_mu);
            auto q = queue_.lock();
            if (!q || !is_current_locked()) {
                return;
            }
            s_.session = q->current();
            s_.cast_begun = true;
        }
        s_.show_item(index, count, url);
    }
    void show_item_failed(std::size_t index, const Error& error) override {
        // As a failed first start: the error shown once, the renderer to be chosen again, and no
        // further item (a loop would otherwise fail again and again).
        *halted_ = true;
        report_error(s_.window, error);
        if (QListView* list = s_.device_list) {
            post([list] { list->selectionModel()->clearSelection(); }, list);
        }
        {
            std::lock_guard lk(s_.fields_mu);
            if (is_current_locked()) {
                s_.av_transport_control_url.clear();
            }
        }
        s_.show_item_failed(index, error);
    }

  private:
    // Caller holds s_.fields_mu.
    bool is_current_locked() const {
        auto q = queue_.lock();
        return q && s_.queue == q;
    }

    DesktopState& s_;
    std::weak_ptr<cast::CastQueue> queue_;
    std::shared_ptr<std::atomic<bool>> halted_;
};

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

    std::shared_ptr<cast::CastQueue> previous;
    {
        std::lock_guard lk(s.fields_mu);
        previous = std::move(s.queue);
        s.queue.reset();
        s.session.reset();
    }
    if (previous) {
        previous->abandon();
    }
    auto request = request_from_choice(s);
    if (!request) {
        give_up(s, request.error());
        return;
    }
    show_cast_state("Starting", s);
    // The note of an earlier cast is no longer about this one; the session says it again if it
    // still applies.
    show_transcode_note(QString(), s);
    DesktopState* sp = &s;
    auto halted = std::make_shared<std::atomic<bool>>(false);
    // Where the renderer takes a next track, the next file is handed over before the end and
    // chosen in the window only once the renderer plays it.
    cast::CastQueue::Peek peek{.peek = [sp, halted]() -> std::optional<cast::CastRequest> {
                                   if (halted->load()) {
                                       return std::nullopt;
                                   }
                                   return peek_request(*sp);
                               },
                               .take = [sp, halted]() -> std::optional<cast::CastRequest> {
                                   if (halted->load()) {
                                       return std::nullopt;
                                   }
                                   return next_request(*sp, false);
                               }};
    auto prepared = cast::CastQueue::prepare_following(
        std::move(*request),
        [sp, halted]() -> std::optional<cast::CastRequest> {
            if (halted->load()) {
                return std::nullopt;
            }
            return next_request(*sp);
        },
        std::move(peek));
    if (!prepared) {
        show_cast_state("Stopped", s);
        give_up(s, prepared.error());
        return;
    }
    std::shared_ptr<cast::CastQueue> queue = *prepared;
    if (s.auto_next.load() || s.loop_selected.load()) {
        // A folder play shows each picture for a while before it goes on; a single picture
        // stays until Stop.
        queue->set_slide_time(cast::kDefaultSlide);
    }
    std::shared_ptr<cast::CastSession> cast = queue->current();
    show_subtitles_notes(cast->subtitles_notes(), s);
    {
        std::lock_guard lk(s.fields_mu);
        s.queue = queue;
        s.session = cast;
        s.cast_begun = false;
    }
    if (auto st = queue->serve(std::make_shared<QueueWatch>(s, queue, halted)); !st) {
        {
            std::lock_guard lk(s.fields_mu);
            if (s.queue == queue) {
                s.queue.reset();
                s.session.reset();
            }
        }
        show_cast_state("Stopped", s);
        give_up(s, st.error());
        return;
    }

    if (auto st = queue->play(); !st) {
        {
            std::lock_guard lk(s.fields_mu);
            if (s.queue != queue) {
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
        return;
    }
    {
        std::lock_guard lk(s.fields_mu);
        if (s.queue == queue) {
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
    std::shared_ptr<cast::CastQueue> queue;
    {
        // Taking the cast out of the record here makes one stop of several at once the one that
        // talks to the renderer.
        std::lock_guard lk(s.fields_mu);
        if (!s.queue) {
            return;
        }
        queue = std::move(s.queue);
        s.queue.reset();
        s.session.reset();
    }
    auto st = queue->stop();
    if (!st && !s.loop_selected.load()) {
        report_error(s.window, st.error());
    }
    // What the report "Stopped" shows. The stop it would run once more has nothing left to do
    // (the cast is gone) and is left out, so that it can't meet a cast started in the meantime.
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
    show_cast_state("Stopped", s);
}

void end_item_action(DesktopState& s) {
    std::shared_ptr<cast::CastSession> item;
    {
        std::lock_guard lk(s.fields_mu);
        item = s.session;
    }
    if (!item) {
        return;
    }
    // The renderer stopped by itself: Stop, then the item's server closes; its end reaches the
    // queue, which casts what follows or ends.
    auto st = item->stop();
    if (!st && !s.loop_selected.load()) {
        report_error(s.window, st.error());
    }
}

void stop_for_exit(DesktopState& s) {
    std::shared_ptr<cast::CastQueue> queue;
    {
        std::lock_guard lk(s.fields_mu);
        queue = std::move(s.queue);
        s.queue.reset();
        s.session.reset();
    }
    if (queue) {
        (void)queue->stop();
    }
}

bool cast_active(DesktopState& s) {
    return cast_in_progress(s) != nullptr;
}

void drop_cast(DesktopState& s) {
    std::shared_ptr<cast::CastQueue> queue;
    {
        std::lock_guard lk(s.fields_mu);
        queue = std::move(s.queue);
        s.queue.reset();
        s.session.reset();
    }
    if (!queue) {
        return;
    }
    // The renderer is gone: no Stop to wait for, only this side to close (and a start still
    // under way given up).
    queue->abandon();
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
    show_cast_state("Stopped", s);
}

}  // namespace velza::gui
