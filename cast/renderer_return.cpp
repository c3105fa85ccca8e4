#include "cast/renderer_return.h"

#include <thread>
#include <utility>

#include "base/url.h"
#include "devices/devices.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"

namespace velza::cast {

namespace {

// How long a search for a renderer that moved listens for answers.
constexpr int kSearchSeconds = 1;

// The order in which looks asked for while one runs are kept: the one that does more wins.
int weight(ReturnCheck why) {
    switch (why) {
        case ReturnCheck::ContactBack:
            return 0;
        case ReturnCheck::Lost:
            return 1;
        case ReturnCheck::Unreachable:
            return 2;
        case ReturnCheck::Refused:
            return 3;
    }
    return 0;
}

}  // namespace

bool restart_seen(const std::string& transport_state, const std::string& track_uri,
                  const std::string& our_base) {
    if (transport_state != "STOPPED" && transport_state != "NO_MEDIA_PRESENT") {
        return false;
    }
    return track_uri.empty() || our_base.empty() || !track_uri.starts_with(our_base);
}

std::string url_base(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return {};
    }
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

RendererReturn::RendererReturn(Setup setup) : s_(std::move(setup)) {}

void RendererReturn::look(ReturnCheck why) {
    {
        std::lock_guard lk(mu_);
        if (running_) {
            if (!pending_ || weight(why) > weight(*pending_)) {
                pending_ = why;
            }
            return;
        }
        running_ = true;
    }
    std::thread([self = shared_from_this(), why]() mutable {
        for (;;) {
            self->run(why);
            std::lock_guard lk(self->mu_);
            if (!self->pending_) {
                self->running_ = false;
                return;
            }
            why = *self->pending_;
            self->pending_.reset();
        }
    }).detach();
}

bool RendererReturn::looking() const {
    std::lock_guard lk(mu_);
    return running_;
}

std::optional<std::string> RendererReturn::av_transport_subscription() const {
    for (const auto& [id, state] : s_.record->subscriptions().states) {
        if (s_.record->event_service(id) == soapcalls::EventService::AvTransport) {
            return id;
        }
    }
    return std::nullopt;
}

bool RendererReturn::find_again() {
    std::optional<soapcalls::RendererServices> found;
    if (!s_.description_url.empty()) {
        if (auto dmr = soapcalls::fetch_renderer_services(s_.description_url)) {
            found = std::move(*dmr);
        }
    }
    if (!found && !s_.udn.empty()) {
        // The old URL does not answer: a renderer that came back on another port (Kodi) is known
        // by its UDN alone.
        if (auto location = devices::find_renderer(s_.udn, kSearchSeconds)) {
            if (auto dmr = soapcalls::fetch_renderer_services(*location)) {
                found = std::move(*dmr);
            }
        }
    }
    if (!found || (!s_.udn.empty() && !found->udn.empty() && found->udn != s_.udn)) {
        return false;
    }
    if (found->av_transport_control_url != s_.record->control_url() && s_.moved) {
        s_.moved(*found);
    }
    return true;
}

void RendererReturn::run(ReturnCheck why) {
    {
        std::lock_guard lk(s_.state->mu);
        if (s_.state->end_reported) {
            return;
        }
    }
    soapcalls::CastRecord& record = *s_.record;
    bool subscribed = false;
    if (why != ReturnCheck::ContactBack) {
        const std::string before = record.control_url();
        if (!find_again()) {
            return;
        }
        if (why == ReturnCheck::Lost && record.control_url() == before) {
            return;  // still where it was: the poll sees it when it answers again
        }
        // Forgotten or moved, the renderer sends nothing on the old subscription any more.
        (void)record.subscribe_afresh();
        subscribed = true;
    }
    auto state = record.get_transport_info();
    if (!state) {
        return;
    }
    auto info = record.get_position_info();
    if (!info) {
        return;
    }
    if (!restart_seen(*state, info->track_uri, url_base(record.media_url))) {
        return;
    }
    if (!subscribed) {
        // A renderer back after a silence without our media may only have come to the end of it
        // meanwhile (some drop the URI then); one that restarted has forgotten our subscription
        // as well. Its renewal tells them apart: refused, the look of a refused renewal follows
        // this one and finds the restart; granted, the media ended, as its report says.
        if (auto id = av_transport_subscription()) {
            (void)record.subscribe(*id);
            return;
        }
        (void)record.subscribe_afresh();
    }
    if (s_.restarted) {
        s_.restarted();
    }
}

}  // namespace velza::cast
