// SSDP discovery of media renderers and the device picker.

#include "devices/devices.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "base/ssdp.h"
#include "soapcalls/description.h"

namespace velza::devices {

const Error kErrNoRenderers("loadSSDPservices: No available Media Renderers");

Result<RendererMap> discover_renderers(int delay_seconds) {
    auto answers = ssdp_search("ssdp:all", delay_seconds, std::chrono::seconds(delay_seconds));
    if (!answers) {
        return fail_wrap("LoadSSDPservices search error", answers.error());
    }

    RendererMap found;
    // A device answers once per service and often repeats itself; its description is read once
    // per search, so a chatty or hostile network costs one bounded request per distinct location.
    std::unordered_map<std::string, std::optional<std::string>> names;
    for (const auto& answer : *answers) {
        if (answer.st != "urn:schemas-upnp-org:service:AVTransport:1") {
            continue;
        }
        auto known = names.find(answer.location);
        if (known == names.end()) {
            auto name = soapcalls::fetch_friendly_name(answer.location);
            known = names
                        .emplace(answer.location,
                                 name ? std::optional<std::string>(*name) : std::nullopt)
                        .first;
        }
        if (!known->second) {
            continue;
        }
        // The later answer for a name wins.
        found[*known->second] = answer.location;
    }

    if (found.empty()) {
        return fail(kErrNoRenderers);
    }
    return found;
}

Result<std::string> pick_renderer(const RendererMap& devices, int device_number) {
    if (devices.empty() || device_number < 1 ||
        static_cast<std::size_t>(device_number) > devices.size()) {
        return fail("devicePicker: Requested device not available");
    }
    auto it = devices.begin();
    std::advance(it, device_number - 1);
    return it->second;
}

}  // namespace velza::devices
