// The subscription bookkeeping. Each operation holds the lock for its own map access only; a
// caller that checks in one call and acts in the next must expect the ID to have gone in between,
// so every operation tolerates an absent ID.

#include <utility>

#include "soapcalls/cast_record.h"
#include "soapcalls/subscriptions.h"

namespace velza::soapcalls {

void Subscriptions::add(const std::string& id) {
    {
        std::lock_guard lk(mu_);
        states_[id] = SubscriptionState{};
    }
    known_cv_.notify_all();
}

void Subscriptions::remove(const std::string& id) {
    std::lock_guard lk(mu_);
    states_.erase(id);
}

namespace {

void store(SubscriptionState& state, const EventChanges& changes) {
    if (changes.transport_actions) {
        state.transport_actions = *changes.transport_actions;
    }
    if (changes.transport_state) {
        state.transport_state = *changes.transport_state;
    }
}

}  // namespace

bool Subscriptions::update(const EventChanges& changes, const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) {
        return false;
    }
    store(it->second, changes);
    return true;
}

void Subscriptions::first_subscribe_begins() {
    std::lock_guard lk(mu_);
    ++subscribes_in_flight_;
}

void Subscriptions::first_subscribe_ends() {
    {
        std::lock_guard lk(mu_);
        --subscribes_in_flight_;
    }
    known_cv_.notify_all();
}

void Subscriptions::set_service(const std::string& id, EventService service) {
    std::lock_guard lk(mu_);
    services_[id] = service;
}

EventService Subscriptions::service_of(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = services_.find(id);
    return it == services_.end() ? EventService::AvTransport : it->second;
}

bool Subscriptions::holds(EventService service) const {
    std::lock_guard lk(mu_);
    for (const auto& [id, state] : states_) {
        auto it = services_.find(id);
        if ((it == services_.end() ? EventService::AvTransport : it->second) == service) {
            return true;
        }
    }
    return false;
}

EventVerdict Subscriptions::take_event(const std::string& id, const EventChanges& changes,
                                       std::optional<std::uint32_t> seq,
                                       std::chrono::milliseconds hold) {
    std::unique_lock lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end() && subscribes_in_flight_ > 0) {
        // The renderer may send its first event before we have read its answer to the
        // SUBSCRIBE that made the subscription; only that answer tells whether it is ours.
        known_cv_.wait_for(lk, hold,
                           [&] { return subscribes_in_flight_ == 0 || states_.contains(id); });
        it = states_.find(id);
    }
    if (it == states_.end()) {
        return EventVerdict::Unknown;
    }
    // A RenderingControl event that named a TransportState (a renderer that puts every variable
    // in every LastChange) must not end the cast nor move its state.
    EventChanges own = changes;
    const auto service = services_.find(id);
    const bool transport =
        service == services_.end() || service->second == EventService::AvTransport;
    if (!transport) {
        own.transport_actions.reset();
        own.transport_state.reset();
        own.transport_status.reset();
    }
    SubscriptionState& state = it->second;
    if (seq && state.last_seq && seq_older(*seq, *state.last_seq)) {
        return EventVerdict::Stale;
    }
    if (seq) {
        state.last_seq = seq;
    }
    const bool initial = seq == 0u && !state.initial_event_taken;
    if (initial) {
        state.initial_event_taken = true;
    }
    const bool stopped = own.transport_state == "STOPPED";
    // Only the AVTransport's events tell how the renderer took the media.
    if (transport) {
        ++events_taken_;
    }
    if (start_watched_ && !initial && own.transport_state) {
        // The first word after the start's Play decides it; TRANSITIONING is no word yet.
        const std::string& word = *own.transport_state;
        if (stopped && own.transport_status == "ERROR_OCCURRED" && !state.played) {
            start_word_ = StartWord::Refused;
            known_cv_.notify_all();
            // The renderer refused the offer: the start tries the next, the cast goes on.
            return EventVerdict::RenderersOwn;
        }
        if (!start_word_ && (word == "PLAYING" || word == "PAUSED_PLAYBACK" || stopped)) {
            start_word_ = StartWord::Played;
            known_cv_.notify_all();
        }
    }
    // The initial event tells what the renderer did before our media, in whatever order it
    // comes: it never ends the cast.
    if (stopped && (!state.stop_ends_cast || initial)) {
        state.stop_ends_cast = true;
        return EventVerdict::RenderersOwn;
    }
    store(state, own);
    if (stopped) {
        // Forgotten at once, so that a second STOPPED handled at the same time cannot end the
        // cast again; the caller sends the UNSUBSCRIBE.
        states_.erase(it);
        return EventVerdict::Ended;
    }
    if (own.transport_state == "PLAYING") {
        state.stop_ends_cast = true;
        state.played = true;
    }
    return EventVerdict::Taken;
}

void Subscriptions::watch_start() {
    std::lock_guard lk(mu_);
    start_watched_ = true;
    start_word_.reset();
}

StartWord Subscriptions::wait_for_start_word(SteadyClock& clock, SteadyClock::TimePoint deadline) {
    std::unique_lock lk(mu_);
    if (events_taken_ > 0) {
        clock.wait_until(lk, known_cv_, deadline, [this] { return start_word_.has_value(); });
    }
    start_watched_ = false;
    return start_word_.value_or(StartWord::Silent);
}

void Subscriptions::end_start_watch() {
    std::lock_guard lk(mu_);
    start_watched_ = false;
}

void Subscriptions::let_stop_end_cast(const std::string& id) {
    std::lock_guard lk(mu_);
    if (auto it = states_.find(id); it != states_.end()) {
        it->second.stop_ends_cast = true;
    }
}

Result<bool> Subscriptions::stop_ends_cast(const std::string& id) const {
    std::lock_guard lk(mu_);
    if (auto it = states_.find(id); it != states_.end()) {
        return it->second.stop_ends_cast;
    }
    return fail("zombie callbacks, we should ignore those");
}

std::vector<std::string> Subscriptions::ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [id, _] : states_) {
        out.push_back(id);
    }
    return out;
}

void Subscriptions::drop_renewal(const std::string& id) {
    std::lock_guard lk(mu_);
    renewals_.erase(id);
}

bool Subscriptions::keep_renewal(const std::string& id, std::shared_ptr<Timer> timer) {
    std::lock_guard lk(mu_);
    if (renewals_closed_) {
        return false;
    }
    renewals_[id] = std::move(timer);
    return true;
}

void Subscriptions::open_renewals() {
    std::lock_guard lk(mu_);
    renewals_closed_ = false;
}

std::vector<std::shared_ptr<Timer>> Subscriptions::close_renewals() {
    std::map<std::string, std::shared_ptr<Timer>> taken;
    {
        std::lock_guard lk(mu_);
        taken.swap(renewals_);
        renewals_closed_ = true;
    }
    std::vector<std::shared_ptr<Timer>> out;
    for (auto& [id, timer] : taken) {
        if (timer) {
            out.push_back(std::move(timer));
        }
    }
    return out;
}

Subscriptions::Snapshot Subscriptions::snapshot() const {
    std::lock_guard lk(mu_);
    return Snapshot{.states = states_, .renewals = renewals_, .renewals_closed = renewals_closed_};
}

// The record's own view of its subscriptions.

void CastRecord::add_subscription_state(const std::string& uuid) {
    subscriptions_.add(uuid);
}

void CastRecord::remove_subscription_state(const std::string& uuid) {
    subscriptions_.remove(uuid);
}

bool CastRecord::update_subscription_state(const EventChanges& changes, const std::string& uuid) {
    return subscriptions_.update(changes, uuid);
}

EventVerdict CastRecord::take_event(const std::string& uuid, const EventChanges& changes,
                                    std::optional<std::uint32_t> seq) {
    return subscriptions_.take_event(uuid, changes, seq, event_hold);
}

void CastRecord::let_stop_end_cast(const std::string& uuid) {
    subscriptions_.let_stop_end_cast(uuid);
}

Result<bool> CastRecord::stop_ends_cast(const std::string& uuid) {
    return subscriptions_.stop_ends_cast(uuid);
}

Subscriptions::Snapshot CastRecord::subscriptions() const {
    return subscriptions_.snapshot();
}

void CastRecord::watch_start() {
    subscriptions_.watch_start();
}

StartWord CastRecord::wait_for_start_word(SteadyClock& clock, SteadyClock::TimePoint deadline) {
    return subscriptions_.wait_for_start_word(clock, deadline);
}

void CastRecord::end_start_watch() {
    subscriptions_.end_start_watch();
}

}  // namespace velza::soapcalls
