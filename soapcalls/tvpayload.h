#pragma once
// The record of one cast: everything needed to drive one renderer with one media item, plus the
// bookkeeping of the event subscriptions the cast opens. Front ends build one per cast and share
// it (by std::shared_ptr) with the media server, the event callback and the renewal timers.
//
// Threads: the text and boolean fields are written before the record is shared and only read
// afterwards (RenderingControlURL excepted, which the desktop may overwrite). The three maps are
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

struct States {
    std::string PreviousState;
    std::string NewState;
    bool ProcessStop = false;
};

class TVPayload {
  public:
    std::map<std::string, std::shared_ptr<Timer>> CurrentTimers;
    std::map<std::string, std::shared_ptr<States>> MediaRenderersStates;
    std::map<std::string, bool> InitialMediaRenderersStates;

    std::string ControlURL;
    std::string EventURL;
    std::string CallbackURL;
    std::string RenderingControlURL;
    std::string MediaURL;
    std::string MediaType;
    std::string SubtitlesURL;
    bool Transcode = false;
    bool Seekable = false;

    // The embedded reader-writer lock.
    void Lock() const { mu_.lock(); }
    void Unlock() const { mu_.unlock(); }
    void RLock() const { mu_.lock_shared(); }
    void RUnlock() const { mu_.unlock_shared(); }
    std::shared_mutex& mutex() const { return mu_; }

    // Transport calls.
    [[nodiscard]] Status SendtoTV(const std::string& action);
    [[nodiscard]] Status setAVTransportSoapCall();
    [[nodiscard]] Status AVTransportActionSoapCall(const std::string& action);

    // Position and seeking. Unlike the transport calls these read the answer: a fault or an
    // error status is an error, since it tells that the renderer cannot do what was asked.
    // Each exchange is bounded (the position is asked once a second).
    [[nodiscard]] Result<PositionInfo> get_position_info();
    [[nodiscard]] Status seek(std::chrono::seconds target);
    [[nodiscard]] Result<std::string> get_current_transport_actions();

    // Event subscriptions.
    [[nodiscard]] Status SubscribeSoapCall(const std::string& uuidInput);
    [[nodiscard]] Status UnsubscribeSoapCall(const std::string& uuid);
    void RefreshLoopUUIDSoapCall(const std::string& uuid, const std::string& timeout);
    // The action a renewal timer runs for `uuid` (a renewal SubscribeSoapCall, error dropped).
    [[nodiscard]] std::function<void()> refreshLoopUUIDAsyncSoapCall(const std::string& uuid);

    // Per-subscription state.
    void CreateMRstate(const std::string& uuid);
    void DeleteMRstate(const std::string& uuid);
    [[nodiscard]] bool UpdateMRstate(const std::string& previous, const std::string& newState,
                                     const std::string& uuid);
    void SetProcessStopTrue(const std::string& uuid);
    // The flag, or the error "zombie callbacks, we should ignore those" for an unknown ID.
    [[nodiscard]] Result<bool> GetProcessStop(const std::string& uuid);

    // Volume and mute on the RenderingControl service.
    [[nodiscard]] Result<std::string> GetMuteSoapCall();
    [[nodiscard]] Status SetMuteSoapCall(const std::string& number);
    [[nodiscard]] Result<int> GetVolumeSoapCall();
    [[nodiscard]] Status SetVolumeSoapCall(const std::string& v);

    // Keeps the record alive for timer actions that fire after the front end let go of it.
    std::weak_ptr<TVPayload> self;

    // How renewal timers are armed: velza::after when unset. Set before the record is shared;
    // tests put a recorder here to see the delays without waiting for them.
    std::function<std::shared_ptr<Timer>(std::chrono::milliseconds, std::function<void()>)>
        ArmTimer;

  private:
    mutable std::shared_mutex mu_;
    // Set by a Stop once it has cancelled the timers (under mu_): a renewal that was already
    // under way then arms no further timer, so no chain outlives the cast. "Play1" clears it.
    bool renewalsClosed_ = false;
};

// Builds a record that knows its own shared pointer (renewal timers hold it).
[[nodiscard]] std::shared_ptr<TVPayload> NewTVPayload();

// The volume range of a renderer whose service description states none (RenderingControl's
// usual one).
inline constexpr int kVolumeMin = 0;
inline constexpr int kVolumeMax = 100;

// The level `step` away from `current`, inside the volume range. The sum is formed in a wider
// type, so that no level a renderer reports can overflow it.
[[nodiscard]] int steppedVolume(int current, int step);

// The answer halves of GetMuteSoapCall and GetVolumeSoapCall: what each makes of an answer body,
// with the same error texts. A volume outside the range is read as its nearest end.
[[nodiscard]] Result<std::string> getMuteRespBody(std::string_view body);
[[nodiscard]] Result<int> getVolumeRespBody(std::string_view body);

// Parses an (already unescaped) event notification body: {actions text, state text}.
[[nodiscard]] Result<std::pair<std::string, std::string>> EventNotifyParser(const std::string& xml);

}  // namespace velza::soapcalls
