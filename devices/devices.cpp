// SSDP discovery of media renderers and the device picker.

#include "devices/devices.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ssdp.h"
#include "soapcalls/description.h"

namespace velza::devices {

const Error kErrNoRenderers("loadSSDPservices: No available Media Renderers");

bool is_av_transport_type(std::string_view st) {
    // Renderers of the newer service versions (many current TVs, GUPnP's renderers) announce only
    // :2 or :3; both keep every version-1 action we send, so they are renderers to us as well.
    return st == "urn:schemas-upnp-org:service:AVTransport:1" ||
           st == "urn:schemas-upnp-org:service:AVTransport:2" ||
           st == "urn:schemas-upnp-org:service:AVTransport:3";
}

Result<RendererMap> discover_renderers(int delay_seconds) {
    auto answers = ssdp_search("ssdp:all", delay_seconds, std::chrono::seconds(delay_seconds));
    if (!answers) {
        return fail_wrap("LoadSSDPservices search error", answers.error());
    }

    // A device answers once per service and often repeats itself; its description is read once
    // per search. The reads run side by side, each bounded by the description time-out, so hung
    // devices delay a search by one bound in all, and a flood of locations is cut at
    // kMaxLocations: whatever the network sends, a search costs a bounded time and bounded work.
    std::vector<std::string> locations;
    std::unordered_map<std::string, std::optional<std::string>> names;
    for (const auto& answer : *answers) {
        if (!is_av_transport_type(answer.st)) {
            continue;
        }
        if (locations.size() < kMaxLocations &&
            names.emplace(answer.location, std::nullopt).second) {
            locations.push_back(answer.location);
        }
    }
    {
        std::mutex mu;
        std::vector<std::thread> readers;
        readers.reserve(locations.size());
        for (const auto& location : locations) {
            readers.emplace_back([&, location] {
                auto name = soapcalls::fetch_friendly_name(location);
                if (name) {
                    std::lock_guard lk(mu);
                    names[location] = std::move(*name);
                }
            });
        }
        for (auto& t : readers) {
            t.join();
        }
    }

    RendererMap found;
    for (const auto& answer : *answers) {
        if (!is_av_transport_type(answer.st)) {
            continue;
        }
        auto known = names.find(answer.location);
        if (known == names.end() || !known->second) {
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
