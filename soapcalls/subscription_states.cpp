// The per-subscription state records. Each operation holds the record's lock for its own map
// accesses only; a caller that checks in one call and acts in the next must expect the ID to
// have gone in between, so every operation tolerates an absent ID.

#include <mutex>

#include "soapcalls/cast_record.h"

namespace velza::soapcalls {

void CastRecord::add_subscription_state(const std::string& uuid) {
    std::unique_lock lk(mu_);
    known_subscriptions[uuid] = true;
    subscription_states[uuid] = std::make_shared<SubscriptionState>();
}

void CastRecord::remove_subscription_state(const std::string& uuid) {
    std::unique_lock lk(mu_);
    known_subscriptions.erase(uuid);
    subscription_states.erase(uuid);
}

bool CastRecord::update_subscription_state(const std::string& previous,
                                           const std::string& new_state, const std::string& uuid) {
    if (previous.empty() || new_state.empty()) {
        return false;
    }
    std::unique_lock lk(mu_);
    auto known = known_subscriptions.find(uuid);
    if (known == known_subscriptions.end() || !known->second) {
        return false;
    }
    auto& rec = subscription_states[uuid];
    if (!rec) {
        rec = std::make_shared<SubscriptionState>();
    }
    rec->previous_state = previous;
    rec->new_state = new_state;
    return true;
}

void CastRecord::let_stop_end_cast(const std::string& uuid) {
    std::unique_lock lk(mu_);
    auto it = subscription_states.find(uuid);
    if (it != subscription_states.end() && it->second) {
        it->second->stop_ends_cast = true;
    }
}

Result<bool> CastRecord::stop_ends_cast(const std::string& uuid) {
    std::shared_lock lk(mu_);
    auto known = known_subscriptions.find(uuid);
    if (known != known_subscriptions.end() && known->second) {
        auto it = subscription_states.find(uuid);
        return it != subscription_states.end() && it->second && it->second->stop_ends_cast;
    }
    return fail("zombie callbacks, we should ignore those");
}

}  // namespace velza::soapcalls
