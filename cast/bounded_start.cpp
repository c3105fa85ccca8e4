#include "cast/bounded_start.h"

#include <string>
#include <thread>
#include <utility>

#include "soapcalls/cast_record.h"

namespace velza::cast {

BoundedStart::BoundedStart(std::shared_ptr<soapcalls::CastRecord> record)
    : record_(std::move(record)) {}

Status BoundedStart::run(SteadyClock& clock, std::chrono::milliseconds bound) {
    auto wait = wait_;
    std::thread([record = record_, wait] {
        Status st = start_renderer(*record);
        bool for_nobody;
        {
            std::lock_guard lk(wait->mu);
            for_nobody = wait->abandoned && st;
            wait->result = std::move(st);
            wait->cv.notify_all();
        }
        if (for_nobody) {
            // Started after all, but for nobody: the renderer must not play from a cast that
            // has been given up.
            (void)record->send_to_renderer("Stop");
        }
    }).detach();

    std::unique_lock lk(wait->mu);
    clock.wait_for(lk, wait->cv, bound, [&] { return wait->result || wait->cancelled; });
    if (wait->result && !wait->cancelled) {
        return *wait->result;
    }
    wait->abandoned = true;
    if (wait->cancelled) {
        return fail("SendtoTV start cancelled");
    }
    return fail("SendtoTV start error: no answer from the renderer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                " seconds");
}

void BoundedStart::cancel() {
    std::lock_guard lk(wait_->mu);
    wait_->cancelled = true;
    wait_->cv.notify_all();
}

namespace {

bool playing_word(const std::string& state) {
    return state == "PLAYING" || state == "TRANSITIONING";
}

// What the renderer has said of its state since the subscription: its events.
bool reports_playing(const soapcalls::CastRecord& record) {
    for (const auto& [id, state] : record.subscriptions().states) {
        if (playing_word(state.transport_state)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Status start_renderer(soapcalls::CastRecord& record) {
    // A start that fails leaves nothing behind on the renderer: no subscription that it would
    // keep sending events for, and no media it would go on playing from a server that is gone.
    if (auto st = record.subscribe(""); !st) {
        (void)record.close_subscriptions();
        return fail_wrap("SendtoTV subscribe call error", st.error());
    }
    record.subscribe_rendering_control();
    if (auto st = record.set_av_transport_uri(); !st) {
        (void)record.close_subscriptions();
        return fail_wrap("SendtoTV set AVT Transport error", st.error());
    }
    // rygel starts a URI it is given by itself and then refuses the Play with 701 ("Transition
    // not available"). It plays what we asked for: when its events, or one GetTransportInfo, say
    // PLAYING or TRANSITIONING, the refusal is the start we wanted.
    const auto playing_already = [&record](const soapcalls::UpnpFault& fault) {
        if (!record.play_701_while_playing_is_start ||
            fault.code != soapcalls::kTransitionNotAvailable) {
            return false;
        }
        if (reports_playing(record)) {
            return true;
        }
        auto state = record.get_transport_info();
        return state && playing_word(*state);
    };
    if (auto st = record.send_transport_action(soapcalls::SoapAction::Play, playing_already); !st) {
        (void)record.send_to_renderer(soapcalls::TransportCommand::Stop);
        return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
    }
    return {};
}

}  // namespace velza::cast
