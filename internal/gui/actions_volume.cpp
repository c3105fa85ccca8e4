// Volume and mute on the chosen renderer, with or without a cast, and the one-second poll that
// keeps the mute button and the volume level in step with the renderer (also when its own remote
// changes them). The renderer is asked through its cast/ face (cast/chosen_renderer.h), which
// decides which way a press goes; the window only shows what it answers. While a cast runs on
// the chosen renderer its session polls that renderer's mute state and level already and the
// window's poll asks nothing: the controls follow the session's show_mute and follow_volume.

#include <QPushButton>
#include <QVariant>
#include <mutex>

#include <QMainWindow>

#include "cast/chosen_renderer.h"
#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

constexpr char kMuteViewProperty[] = "velzaMuteView";

// Sets the button's view and remembers it on the button, for the tests and for the words
// beside it.
void show_mute_view(DesktopState& s, const std::string& word) {
    set_mute_unmute_view(word, s);
    if (QPushButton* b = s.mute_button) {
        post([b, w = QString::fromStdString(word)] { b->setProperty(kMuteViewProperty, w); }, b);
    }
}

// Whether the chosen renderer is the one the cast plays on: its session then polls it. Caller
// holds fields_mu.
bool chosen_is_cast_renderer(const DesktopState& s) {
    return s.session && s.rendering_control_url == s.cast_rendering_control_url;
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

std::shared_ptr<cast::ChosenRenderer> chosen_renderer(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    if (s.rendering_control_url.empty()) {
        return nullptr;  // none chosen, or the mute poll gave it up
    }
    if (!s.chosen || s.chosen->services().rendering_control_url != s.rendering_control_url) {
        cast::RendererServices services;
        services.rendering_control_url = s.rendering_control_url;
        services.rendering_control_scpd_url = s.rendering_control_scpd_url;
        s.chosen = std::make_shared<cast::ChosenRenderer>(std::move(services));
    }
    return s.chosen;
}

namespace {

void report_step(DesktopState& s, const std::expected<int, cast::VolumeStepError>& level) {
    if (!level) {
        report_error(s.window, Error(level.error().failed == cast::VolumeStepFailure::Read
                                         ? "could not get the volume levels"
                                         : "could not send volume action"));
        return;
    }
    show_volume_level(*level, s);
}

}  // namespace

void volume_action(DesktopState& s, bool up) {
    auto renderer = chosen_renderer(s);
    if (!renderer) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    report_step(s, renderer->step_volume(up ? 1 : -1));
}

void set_volume_action(DesktopState& s, int level) {
    auto renderer = chosen_renderer(s);
    if (!renderer) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    report_step(s, renderer->set_volume(level));
}

void DesktopState::show_volume(int level) {
    {
        std::lock_guard lk(fields_mu);
        if (rendering_control_url != cast_rendering_control_url) {
            return;  // another renderer is chosen: the window's own poll shows its level
        }
    }
    show_volume_level(level, *this);
}

void DesktopState::show_mute(bool muted) {
    std::shared_ptr<cast::ChosenRenderer> renderer;
    {
        std::lock_guard lk(fields_mu);
        if (rendering_control_url != cast_rendering_control_url) {
            return;  // another renderer is chosen: the window's own poll shows its state
        }
        renderer = chosen;
    }
    if (renderer) {
        renderer->note_muted(muted);
    }
    show_mute_view(*this, muted ? "Unmute" : "Mute");
}

void mute_action(DesktopState& s) {
    auto renderer = chosen_renderer(s);
    if (!renderer) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    auto muted = renderer->toggle_mute();
    if (!muted) {
        report_error(s.window, Error("could not send mute action"));
        return;
    }
    show_mute_view(s, *muted ? "Unmute" : "Mute");
}

void unmute_action(DesktopState& s) {
    auto renderer = chosen_renderer(s);
    if (!renderer) {
        report_error(s.window, Error("please select a device"));
        return;
    }
    if (!renderer->set_mute(false)) {
        report_error(s.window, Error("could not send mute action"));
        return;
    }
    show_mute_view(s, "Mute");
}

void mute_poll_tick(DesktopState& s, int& failures) {
    bool casting = false;
    {
        std::lock_guard lk(s.fields_mu);
        casting = chosen_is_cast_renderer(s);
        if (failures == 5 && !casting) {
            s.rendering_control_url.clear();
            failures = 0;
        }
    }
    auto renderer = chosen_renderer(s);
    if (!renderer || casting) {
        return;  // casting: the session asks, and tells show_mute and follow_volume
    }
    auto mute = renderer->mute();
    if (!mute) {
        ++failures;
        return;
    }
    failures = 0;
    if (*mute == cast::MuteState::Unmuted) {
        show_mute_view(s, "Mute");
    } else if (*mute == cast::MuteState::Muted) {
        show_mute_view(s, "Unmute");
    }
    // The level too, so that a change made on the TV's remote shows.
    if (auto level = renderer->volume()) {
        show_volume_level(*level, s);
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
