#include "cast/bounded_start.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "soapcalls/cast_record.h"

namespace velza::cast {

BoundedStart::BoundedStart(std::shared_ptr<soapcalls::CastRecord> record, StartOffers offers)
    : record_(std::move(record)), offers_(std::move(offers)) {}

Status BoundedStart::run(SteadyClock& clock, std::chrono::milliseconds bound) {
    auto wait = wait_;
    const auto began = clock.now();
    std::thread([record = record_, wait, offers = offers_, &clock, holds = offers_.holds] {
        const auto fell_back = [&wait] {
            std::lock_guard lk(wait->mu);
            wait->fell_back = true;
            wait->cv.notify_all();
        };
        Status st = offers.offers.empty() ? start_renderer(*record)
                                          : start_renderer(*record, offers, clock, fell_back);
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
    // Once the start falls back, the ladder's budget bounds it (when it is the longer).
    const auto ladder_bound = std::max<std::chrono::milliseconds>(bound, kLadderBudget);
    bool extended = false;
    while (true) {
        clock.wait_until(lk, wait->cv, began + (extended ? ladder_bound : bound), [&] {
            return wait->result || wait->cancelled || (wait->fell_back && !extended);
        });
        if (wait->fell_back && !extended && !wait->result && !wait->cancelled) {
            extended = true;
            bound = ladder_bound;
            continue;
        }
        break;
    }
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

// rygel starts a URI it is given by itself and then refuses the Play with 701 ("Transition not
// available"). It plays what we asked for: when its events, or one GetTransportInfo, say PLAYING
// or TRANSITIONING, the refusal is the start we wanted.
bool playing_already(soapcalls::CastRecord& record, const soapcalls::UpnpFault& fault) {
    if (!record.play_701_while_playing_is_start ||
        fault.code != soapcalls::kTransitionNotAvailable) {
        return false;
    }
    if (reports_playing(record)) {
        return true;
    }
    auto state = record.get_transport_info();
    return state && playing_word(*state);
}

// Whether a refusal of the start is one another offer may cure.
bool curable(const std::optional<soapcalls::UpnpFault>& fault) {
    return fault && curable_fault(fault->code);
}

}  // namespace

Status start_renderer(soapcalls::CastRecord& record, const StartOffers& plan, SteadyClock& clock,
                      const std::function<void()>& fell_back) {
    const auto began = clock.now();
    if (auto st = record.subscribe(""); !st) {
        (void)record.close_subscriptions();
        return fail_wrap("SendtoTV subscribe call error", st.error());
    }
    record.subscribe_rendering_control();
    const auto& offers = plan.offers;
    std::optional<Error> last;         // the last refusal's error
    std::optional<std::size_t> tried;  // the offer refused last
    bool uri_refused = false;          // ... on its SetAVTransportURI
    OfferRefusal why;
    for (std::size_t i = 0; i < offers.size(); ++i) {
        if (tried && clock.now() - began >= kLadderBudget) {
            break;
        }
        if (plan.apply) {
            if (auto st = plan.apply(offers[i]); !st) {
                continue;
            }
        }
        if (tried) {
            if (*tried == 0 && fell_back) {
                fell_back();
            }
            if (plan.step) {
                plan.step(step_line(offers[*tried], why, offers[i],
                                    *tried == 0 && plan.first_remembered));
            }
        }
        const bool more = i + 1 < offers.size();
        std::optional<soapcalls::UpnpFault> fault;
        const auto seen = [&fault](const soapcalls::UpnpFault& f) {
            fault = f;
            return false;
        };
        if (auto st = record.set_av_transport_uri(seen); !st) {
            if (more && curable(fault)) {
                last = wrap("SendtoTV set AVT Transport error", st.error());
                tried = i;
                uri_refused = true;
                why = OfferRefusal{fault};
                continue;
            }
            (void)record.close_subscriptions();
            return fail_wrap("SendtoTV set AVT Transport error", st.error());
        }
        fault.reset();
        const auto play_seen = [&](const soapcalls::UpnpFault& f) {
            if (playing_already(record, f)) {
                return true;
            }
            fault = f;
            return false;
        };
        if (more) {
            record.watch_start();
        }
        if (auto st = record.send_transport_action(soapcalls::SoapAction::Play, play_seen); !st) {
            record.end_start_watch();
            if (more && curable(fault)) {
                last = wrap("SendtoTV Play/Stop/Pause action error", st.error());
                tried = i;
                uri_refused = false;
                why = OfferRefusal{fault};
                continue;
            }
            (void)record.send_to_renderer(soapcalls::TransportCommand::Stop);
            return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
        }
        if (more) {
            const auto left = kLadderBudget - (clock.now() - began);
            const auto wait = std::min<SteadyClock::Duration>(plan.word_wait, left);
            if (record.wait_for_start_word(clock, clock.now() + wait) ==
                soapcalls::StartWord::Refused) {
                last = Error("SendtoTV start error: the renderer stopped with ERROR_OCCURRED");
                tried = i;
                uri_refused = false;
                why = OfferRefusal{std::nullopt};
                continue;
            }
        }
        if (plan.took) {
            plan.took(i);
        }
        return {};
    }
    // No offer was taken (the time is up, or ffmpeg could make none of the rest): the renderer
    // is left as a failed start of that last refusal leaves it.
    if (uri_refused || !last) {
        (void)record.close_subscriptions();
    } else {
        (void)record.send_to_renderer(soapcalls::TransportCommand::Stop);
    }
    if (!last) {
        return fail("SendtoTV start error: nothing could be offered to the renderer");
    }
    return fail(*last);
}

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
    const auto playing = [&record](const soapcalls::UpnpFault& fault) {
        return playing_already(record, fault);
    };
    if (auto st = record.send_transport_action(soapcalls::SoapAction::Play, playing); !st) {
        (void)record.send_to_renderer(soapcalls::TransportCommand::Stop);
        return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
    }
    return {};
}

}  // namespace velza::cast
