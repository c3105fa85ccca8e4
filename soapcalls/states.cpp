// The per-subscription state records. Each operation holds the record's lock for its own map
// accesses only; a caller that checks in one call and acts in the next must expect the ID to
// have gone in between, so every operation tolerates an absent ID.

#include <mutex>

#include "soapcalls/tvpayload.h"

namespace velza::soapcalls {

void TVPayload::CreateMRstate(const std::string& uuid) {
    std::unique_lock lk(mu_);
    InitialMediaRenderersStates[uuid] = true;
    MediaRenderersStates[uuid] = std::make_shared<States>();
}

void TVPayload::DeleteMRstate(const std::string& uuid) {
    std::unique_lock lk(mu_);
    InitialMediaRenderersStates.erase(uuid);
    MediaRenderersStates.erase(uuid);
}

bool TVPayload::UpdateMRstate(const std::string& previous, const std::string& newState,
                              const std::string& uuid) {
    if (previous.empty() || newState.empty()) {
        return false;
    }
    std::unique_lock lk(mu_);
    auto known = InitialMediaRenderersStates.find(uuid);
    if (known == InitialMediaRenderersStates.end() || !known->second) {
        return false;
    }
    auto& rec = MediaRenderersStates[uuid];
    if (!rec) {
        rec = std::make_shared<States>();
    }
    rec->PreviousState = previous;
    rec->NewState = newState;
    return true;
}

void TVPayload::SetProcessStopTrue(const std::string& uuid) {
    std::unique_lock lk(mu_);
    auto it = MediaRenderersStates.find(uuid);
    if (it != MediaRenderersStates.end() && it->second) {
        it->second->ProcessStop = true;
    }
}

Result<bool> TVPayload::GetProcessStop(const std::string& uuid) {
    std::shared_lock lk(mu_);
    auto known = InitialMediaRenderersStates.find(uuid);
    if (known != InitialMediaRenderersStates.end() && known->second) {
        auto it = MediaRenderersStates.find(uuid);
        return it != MediaRenderersStates.end() && it->second && it->second->ProcessStop;
    }
    return fail("zombie callbacks, we should ignore those");
}

}  // namespace velza::soapcalls
