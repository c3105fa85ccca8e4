#pragma once
// The bookkeeping of a cast's event subscriptions (Subscriptions), what the subscription calls
// read from a renderer's SUBSCRIBE answer, and the renewal delay they derive from it; the rules
// stand apart so that they can be checked without a renderer.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace velza::soapcalls {

// What the renderer last reported on one subscription.
struct SubscriptionState {
    std::string previous_state;
    std::string new_state;
    // Whether a STOPPED report now ends the cast: the first one the renderer sends tells its
    // state before our media and is not the end.
    bool stop_ends_cast = false;
};

// Every subscription of one cast with its state and its pending renewal, and whether renewals
// may still be armed. One lock guards all of it and is held for single map accesses only, never
// across a network exchange; timers handed out are stopped by the caller after it is released,
// so a timer's own lock is never taken inside this one. Any thread.
class Subscriptions {
  public:
    // A copy of the whole bookkeeping, taken at once.
    struct Snapshot {
        std::map<std::string, SubscriptionState> states;         // by subscription ID
        std::map<std::string, std::shared_ptr<Timer>> renewals;  // pending renewal by ID
        bool renewals_closed = false;
    };

    // A subscription the renderer granted, with no state reported yet.
    void add(const std::string& id);
    void remove(const std::string& id);
    // Records a report for a known ID; false for an unknown ID or an empty state.
    [[nodiscard]] bool update(const std::string& previous, const std::string& new_state,
                              const std::string& id);
    void let_stop_end_cast(const std::string& id);
    // The flag, or the error "zombie callbacks, we should ignore those" for an unknown ID.
    [[nodiscard]] Result<bool> stop_ends_cast(const std::string& id) const;
    [[nodiscard]] std::vector<std::string> ids() const;

    // Forgets id's renewal (a renewal under way replaces its own timer).
    void drop_renewal(const std::string& id);
    // Keeps timer as id's renewal; false, keeping nothing, once renewals are closed.
    [[nodiscard]] bool keep_renewal(const std::string& id, std::shared_ptr<Timer> timer);
    // Renewals may be armed again (a new first play).
    void open_renewals();
    // No renewal may be armed any more: a renewal under way arms no further timer, so no chain
    // outlives the cast. Hands back the pending timers for the caller to stop.
    [[nodiscard]] std::vector<std::shared_ptr<Timer>> close_renewals();

    [[nodiscard]] Snapshot snapshot() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, SubscriptionState> states_;         // guarded by mu_; a key is a known ID
    std::map<std::string, std::shared_ptr<Timer>> renewals_;  // guarded by mu_
    bool renewals_closed_ = false;                            // guarded by mu_
};

// The subscription ID of a SID value: a leading "uuid:" removed when the value is longer than
// four characters and begins with it.
[[nodiscard]] std::string subscription_id(const std::string& sid);

// A TIMEOUT value with every leading S, e, c, o, n, d and '-' stripped: "Second-1800" -> "1800".
[[nodiscard]] std::string timeout_text(const std::string& timeout);

// The renewal delay for a granted duration text (decimal seconds, optional sign): 5 s up to 20,
// else one fifth; nullopt when the text is not a number (the subscription is left to lapse).
[[nodiscard]] std::optional<std::chrono::seconds> renewal_delay(const std::string& seconds);

}  // namespace velza::soapcalls
