// The subscription bookkeeping. Each operation holds the lock for its own map access only; a
// caller that checks in one call and acts in the next must expect the ID to have gone in between,
// so every operation tolerates an absent ID.

#include <utility>

#include "soapcalls/cast_record.h"
#include "soapcalls/subscriptions.h"

namespace velza::soapcalls {

void Subscriptions::add(const std::string& id) {
    std::lock_guard lk(mu_);
    states_[id] = SubscriptionState{};
}

void Subscriptions::remove(const std::string& id) {
    std::lock_guard lk(mu_);
    states_.erase(id);
}

bool Subscriptions::update(const std::string& previous, const std::string& new_state,
                           const std::string& id) {
    if (previous.empty() || new_state.empty()) {
        return false;
    }
    std::lock_guard lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) {
        return false;
    }
    it->second.previous_state = previous;
    it->second.new_state = new_state;
    return true;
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

bool CastRecord::update_subscription_state(const std::string& previous,
                                           const std::string& new_state, const std::string& uuid) {
    return subscriptions_.update(previous, new_state, uuid);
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

}  // namespace velza::soapcalls
