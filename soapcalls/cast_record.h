#pragma once
// The record of one cast: everything needed to drive one renderer with one media item, plus the
// bookkeeping of the event subscriptions the cast opens. Front ends build one per cast and share
// it (by std::shared_ptr) with the media server, the event callback and the renewal timers.
//
// Threads: the text and boolean fields are written before the record is shared and only read
// afterwards (rendering_control_url excepted, which the desktop may overwrite). The three maps are
// guarded by the record's reader-writer lock, held for single map accesses only, never across a
// network exchange.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timer.h"
#include "soapcalls/position.h"

namespace velza::soapcalls {

struct SubscriptionState {
    std::string previous_state;
    std::string new_state;
    bool stop_ends_cast = false;
};

class CastRecord {
  public:
    std::map<std::string, std::shared_ptr<Timer>> renewal_timers;
    std::map<std::string, std::shared_ptr<SubscriptionState>> subscription_states;
    std::map<std::string, bool> known_subscriptions;

    std::string av_transport_control_url;
    std::string av_transport_event_url;
    std::string callback_url;
    std::string rendering_control_url;
    std::string media_url;
    std::string media_type;
    std::string subtitles_url;
    bool transcode = false;
    bool seekable = false;

    // The embedded reader-writer lock.
    void lock() const { mu_.lock(); }
    void unlock() const { mu_.unlock(); }
    void lock_shared() const { mu_.lock_shared(); }
    void unlock_shared() const { mu_.unlock_shared(); }
    std::shared_mutex& mutex() const { return mu_; }

    // Transport calls.
    [[nodiscard]] Status send_to_renderer(const std::string& action);
    [[nodiscard]] Status set_av_transport_uri();
    [[nodiscard]] Status send_transport_action(const std::string& action);

    // Position and seeking. Unlike the transport calls these read the answer: a fault or an
    // error status is an error, since it tells that the renderer cannot do what was asked.
    // Each exchange is bounded (the position is asked once a second).
    [[nodiscard]] Result<PositionInfo> get_position_info();
    [[nodiscard]] Status seek(std::chrono::seconds target);
    [[nodiscard]] Result<std::string> get_current_transport_actions();
    // SetAVTransportURI with another URL of the cast's media (a transcoded stream started
    // further in), then Play: the renderer switches to it.
    [[nodiscard]] Status replay_from(const std::string& media_url);

    // Event subscriptions.
    [[nodiscard]] Status subscribe(const std::string& renewed_id);
    [[nodiscard]] Status unsubscribe(const std::string& uuid);
    void schedule_renewal(const std::string& uuid, const std::string& timeout);
    // The action a renewal timer runs for `uuid` (a renewal subscribe, error dropped).
    [[nodiscard]] std::function<void()> renewal_action(const std::string& uuid);

    // Per-subscription state.
    void add_subscription_state(const std::string& uuid);
    void remove_subscription_state(const std::string& uuid);
    [[nodiscard]] bool update_subscription_state(const std::string& previous,
                                                 const std::string& new_state,
                                                 const std::string& uuid);
    void let_stop_end_cast(const std::string& uuid);
    // The flag, or the error "zombie callbacks, we should ignore those" for an unknown ID.
    [[nodiscard]] Result<bool> stop_ends_cast(const std::string& uuid);

    // Volume and mute on the RenderingControl service.
    [[nodiscard]] Result<std::string> get_mute();
    [[nodiscard]] Status set_mute(const std::string& number);
    [[nodiscard]] Result<int> get_volume();
    [[nodiscard]] Status set_volume(const std::string& v);

    // Keeps the record alive for timer actions that fire after the front end let go of it.
    std::weak_ptr<CastRecord> self;

    // How renewal timers are armed: velza::after when unset. Set before the record is shared;
    // tests put a recorder here to see the delays without waiting for them.
    std::function<std::shared_ptr<Timer>(std::chrono::milliseconds, std::function<void()>)>
        arm_timer;

  private:
    mutable std::shared_mutex mu_;
    // Set by a Stop once it has cancelled the timers (under mu_): a renewal that was already
    // under way then arms no further timer, so no chain outlives the cast. "Play1" clears it.
    bool renewals_closed_ = false;
};

// Builds a record that knows its own shared pointer (renewal timers hold it).
[[nodiscard]] std::shared_ptr<CastRecord> make_cast_record();

// The volume range of a renderer whose service description states none (RenderingControl's
// usual one).
inline constexpr int kVolumeMin = 0;
inline constexpr int kVolumeMax = 100;

// The level `step` away from `current`, inside the volume range. The sum is formed in a wider
// type, so that no level a renderer reports can overflow it.
[[nodiscard]] int stepped_volume(int current, int step);

// The answer halves of get_mute and get_volume: what each makes of an answer body,
// with the same error texts. A volume outside the range is read as its nearest end.
[[nodiscard]] Result<std::string> parse_mute_answer(std::string_view body);
[[nodiscard]] Result<int> parse_volume_answer(std::string_view body);

// Parses an (already unescaped) event notification body: {actions text, state text}.
[[nodiscard]] Result<std::pair<std::string, std::string>> parse_event_notification(
    const std::string& xml);

}  // namespace velza::soapcalls
