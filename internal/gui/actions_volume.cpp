// Volume and mute on the chosen renderer, with or without a cast, and the one-second poll that
// keeps the mute button in step with the renderer (also when its own remote mutes it).

#include <QPushButton>
#include <QVariant>
#include <mutex>

#include <QMainWindow>

#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

constexpr char kMuteViewProperty[] = "velzaMuteView";

// The RenderingControl URL to talk to, making the minimal record when there is no cast. The
// requests go through a record of their own that holds only that URL, so a new selection can
// change the cast record's URL while a request is under way without a data race.
std::shared_ptr<soapcalls::TVPayload> volumeRecord(NewScreen& s) {
    std::string url;
    {
        std::lock_guard lk(s.fieldsMu);
        if (s.renderingControlURL.empty()) {
            return nullptr;
        }
        if (!s.tvdata) {
            s.tvdata = soapcalls::NewTVPayload();
            s.tvdata->RenderingControlURL = s.renderingControlURL;
        }
        url = s.tvdata->RenderingControlURL;
    }
    auto call = soapcalls::NewTVPayload();
    call->RenderingControlURL = url;
    return call;
}

// Sets the button's view and remembers it on the button, so muteAction can tell which icon is
// showing.
void showMuteView(NewScreen& s, const std::string& word) {
    setMuteUnmuteView(word, s);
    if (QPushButton* b = s.MuteUnmute) {
        post([b, w = QString::fromStdString(word)] { b->setProperty(kMuteViewProperty, w); }, b);
    }
}

}  // namespace

std::string muteViewShown(NewScreen& s) {
    QPushButton* b = s.MuteUnmute;
    if (b == nullptr) {
        return {};
    }
    return readOnGui([b] { return b->property(kMuteViewProperty).toString().toStdString(); }, b)
        .value_or(std::string());
}

void volumeAction(NewScreen& s, bool up) {
    auto tv = volumeRecord(s);
    if (!tv) {
        check(s.Current, Error("please select a device"));
        return;
    }
    auto current = tv->GetVolumeSoapCall();
    if (!current) {
        check(s.Current, Error("could not get the volume levels"));
        return;
    }
    const int next = soapcalls::steppedVolume(*current, up ? 1 : -1);
    if (!tv->SetVolumeSoapCall(std::to_string(next))) {
        check(s.Current, Error("could not send volume action"));
    }
}

void muteAction(NewScreen& s) {
    {
        std::lock_guard lk(s.fieldsMu);
        if (s.renderingControlURL.empty()) {
            check(s.Current, Error("please select a device"));
            return;
        }
    }
    // The volume-up icon stands for "muted": a press then unmutes.
    if (muteViewShown(s) == "Unmute") {
        unmuteAction(s);
        return;
    }
    auto tv = volumeRecord(s);
    if (!tv) {
        check(s.Current, Error("please select a device"));
        return;
    }
    if (!tv->SetMuteSoapCall("1")) {
        check(s.Current, Error("could not send mute action"));
        return;
    }
    showMuteView(s, "Unmute");
}

void unmuteAction(NewScreen& s) {
    auto tv = volumeRecord(s);
    if (!tv) {
        check(s.Current, Error("please select a device"));
        return;
    }
    if (!tv->SetMuteSoapCall("0")) {
        check(s.Current, Error("could not send mute action"));
        return;
    }
    showMuteView(s, "Mute");
}

void checkMuteTick(NewScreen& s, int& failures) {
    if (failures == 5) {
        std::lock_guard lk(s.fieldsMu);
        s.renderingControlURL.clear();
        failures = 0;
    }
    auto tv = volumeRecord(s);
    if (!tv) {
        return;
    }
    auto mute = tv->GetMuteSoapCall();
    if (!mute) {
        ++failures;
        return;
    }
    failures = 0;
    if (*mute == "0") {
        showMuteView(s, "Mute");
    } else if (*mute == "1") {
        showMuteView(s, "Unmute");
    }
}

std::unique_ptr<Ticker> checkMutefunc(NewScreen& s) {
    struct Poll {
        std::mutex mu;
        int failures = 0;
    };
    auto poll = std::make_shared<Poll>();
    return std::make_unique<Ticker>(std::chrono::seconds(1), [&s, poll] {
        // A query slower than the period skips the tick instead of piling up behind it.
        std::unique_lock lk(poll->mu, std::try_to_lock);
        if (lk.owns_lock()) {
            checkMuteTick(s, poll->failures);
        }
    });
}

}  // namespace velza::gui
