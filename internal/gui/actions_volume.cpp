// Volume and mute on the chosen renderer, with or without a cast, and the one-second poll that
// keeps the mute button in step with the renderer (also when its own remote mutes it). While a
// cast runs, its session polls the renderer already and the window's poll rests: the button
// follows the session's show_mute.

#include <QPushButton>
#include <QVariant>
#include <mutex>

#include <QMainWindow>

#include "cast/volume.h"
#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "soapcalls/description.h"
#include "soapcalls/rendering_control.h"

namespace velza::gui {

namespace {

constexpr char kMuteViewProperty[] = "velzaMuteView";

// The RenderingControl URL of the chosen renderer; empty when none is chosen (or the mute poll
// gave it up). Copied under the lock, so a new selection may change it while a request is under
// way.
std::string volume_target(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.rendering_control_url;
}

// Sets the button's view and remembers it on the button, so mute_action can tell which icon is
// showing.
void show_mute_view(DesktopState& s, const std::string& word) {
    set_mute_unmute_view(word, s);
    if (QPushButton* b = s.mute_button) {
        post([b, w = QString::fromStdString(word)] { b->setProperty(kMuteViewProperty, w); }, b);
    }
}

}  // namespace

std::string mute_view_shown(DesktopState& s) {
    QPushButton* b = s.mute_button;
    if (b == nullptr) {
        return {};
    }
    return read_on_gui([b] { return b->property(kMuteViewProperty).toString().toStdString(); }, b)
        .value_or(std::string());
}

namespace {

// Whether the chosen renderer is the one the cast plays on: its session then knows the range and
// the mute state; another renderer chosen mid-cast is asked as without a cast. Caller holds
// fields_mu.
bool chosen_is_cast_renderer(const DesktopState& s) {
    return s.session && s.rendering_control_url == s.cast_rendering_control_url;
}

// The range a volume step keeps to: the cast's, which its session read from the renderer's
// service description, or without a cast the chosen renderer's, read on its first step and kept
// for as long as it stays chosen. A description that cannot be read gives the usual 0-100 for
// this step and is asked again on the next.
soapcalls::VolumeRange volume_range_for_step(DesktopState& s) {
    std::shared_ptr<cast::CastSession> session;
    std::string scpd_url;
    {
        std::lock_guard lk(s.fields_mu);
        if (chosen_is_cast_renderer(s)) {
            session = s.session;
        } else if (s.volume_range) {
            return *s.volume_range;
        }
        scpd_url = s.rendering_control_scpd_url;
    }
    if (session) {
        return session->volume_range();
    }
    auto range = soapcalls::get_volume_range(scpd_url);
    if (!range) {
        return {};
    }
    std::lock_guard lk(s.fields_mu);
    if (s.rendering_control_scpd_url == scpd_url) {
        s.volume_range = *range;
    }
    return *range;
}

}  // namespace

void volume_action(DesktopState& s, bool up) {
    const std::string url = volume_target(s);
    if (url.empty()) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    auto level = cast::step_volume(url, volume_range_for_step(s), up ? 1 : -1);
    if (!level) {
        report_error(s.window, Error(level.error().failed == cast::VolumeStepFailure::Read
                                         ? "could not get the volume levels"
                                         : "could not send volume action"));
        return;
    }
    show_volume_level(*level, s);
}

void DesktopState::show_volume(int level) {
    show_volume_level(level, *this);
}

void DesktopState::show_mute(bool muted) {
    {
        std::lock_guard lk(fields_mu);
        if (rendering_control_url != cast_rendering_control_url) {
            return;  // another renderer is chosen: the window's own poll shows its state
        }
    }
    show_mute_view(*this, muted ? "Unmute" : "Mute");
}

void mute_action(DesktopState& s) {
    {
        std::lock_guard lk(s.fields_mu);
        if (s.rendering_control_url.empty()) {
            report_error(s.window, Error("please select a device"));
            return;
        }
    }
    // The volume-up icon stands for "muted": a press then unmutes.
    if (mute_view_shown(s) == "Unmute") {
        unmute_action(s);
        return;
    }
    const std::string url = volume_target(s);
    if (url.empty()) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    if (!soapcalls::set_mute(url, "1")) {
        report_error(s.window, Error("could not send mute action"));
        return;
    }
    show_mute_view(s, "Unmute");
}

void unmute_action(DesktopState& s) {
    const std::string url = volume_target(s);
    if (url.empty()) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    if (!soapcalls::set_mute(url, "0")) {
        report_error(s.window, Error("could not send mute action"));
        return;
    }
    show_mute_view(s, "Mute");
}

void mute_poll_tick(DesktopState& s, int& failures) {
    std::string url;
    {
        std::lock_guard lk(s.fields_mu);
        if (chosen_is_cast_renderer(s)) {
            return;  // the cast's session asks the renderer and tells show_mute
        }
        if (failures == 5) {
            s.rendering_control_url.clear();
            failures = 0;
        }
        url = s.rendering_control_url;
    }
    if (url.empty()) {
        return;
    }
    auto mute = soapcalls::get_mute(url);
    if (!mute) {
        ++failures;
        return;
    }
    failures = 0;
    if (*mute == "0") {
        show_mute_view(s, "Mute");
    } else if (*mute == "1") {
        show_mute_view(s, "Unmute");
    }
}

std::unique_ptr<Ticker> poll_mute_state(DesktopState& s) {
    struct Poll {
        std::mutex mu;
        int failures = 0;
    };
    auto poll = std::make_shared<Poll>();
    return std::make_unique<Ticker>(std::chrono::seconds(1), [&s, poll] {
        // A query slower than the period skips the tick instead of piling up behind it.
        std::unique_lock lk(poll->mu, std::try_to_lock);
        if (lk.owns_lock()) {
            mute_poll_tick(s, poll->failures);
        }
    });
}

}  // namespace velza::gui
