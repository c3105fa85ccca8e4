// SSDP discovery of media renderers and the device picker.

#include "devices/devices.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/url.h"
#include "devices/renderer_profiles.h"
#include "soapcalls/description.h"

namespace velza::devices {

const Error kErrNoRenderers("loadSSDPservices: No available Media Renderers");

namespace {

// A numeric address in its binary form, so that two ways of writing one IPv6 address compare
// equal; nullopt for a name or anything else.
std::optional<std::string> binary_address(std::string_view text) {
    const std::string t(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
        return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

// How well a location serves a cast, lower is better: IPv4; then an IPv6 address that needs no
// zone; last a link-local one, whose URLs for the renderer cannot name our side's interface (a
// renderer that needs it, as GStreamer's does, cannot fetch from us there).
int location_rank(const std::string& location) {
    auto u = parse_url(location);
    if (!u || u->hostname().find(':') == std::string::npos) {
        return 0;
    }
    std::string host = u->hostname();
    host.resize(std::min(host.find('%'), host.size()));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LINKLOCAL(&v6) ? 2 : 1;
}

}  // namespace

bool RendererOrder::operator()(const Renderer& a, const Renderer& b) const {
    return std::tie(a.name, a.location, a.udn) < std::tie(b.name, b.location, b.udn);
}

bool is_av_transport_type(std::string_view st) {
    // Renderers of the newer service versions (many current TVs, GUPnP's renderers) announce only
    // :2 or :3; both keep every version-1 action we send, so they are renderers to us as well.
    return st == "urn:schemas-upnp-org:service:AVTransport:1" ||
           st == "urn:schemas-upnp-org:service:AVTransport:2" ||
           st == "urn:schemas-upnp-org:service:AVTransport:3";
}

std::string location_to_read(const SsdpAnswer& answer) {
    auto u = parse_url(answer.location);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->opaque.size() > 0) {
        return {};
    }
    // The zone a renderer may write is its own interface's name, meaningless here.
    std::string host = u->hostname();
    if (const auto pct = host.find('%'); pct != std::string::npos) {
        host.resize(pct);
    }
    const auto sender = binary_address(answer.from);
    const auto named = binary_address(host);
    if (!sender || !named || *sender != *named) {
        return {};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LINKLOCAL(&v6)) {
        char name[IF_NAMESIZE] = {};
        if (answer.scope_id == 0 || ::if_indextoname(answer.scope_id, name) == nullptr) {
            return {};
        }
        const std::string port = u->port();
        u->host = "[" + host + "%" + name + "]" + (port.empty() ? "" : ":" + port);
        return u->str();
    }
    return answer.location;
}

ReadPlan plan_description_reads(const std::vector<SsdpAnswer>& answers) {
    ReadPlan plan;
    plan.answer_location.resize(answers.size());
    std::unordered_map<std::string, bool> admitted;  // location -> read
    std::unordered_map<std::string, std::size_t> per_host;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& answer = answers[i];
        if (!is_av_transport_type(answer.st)) {
            continue;
        }
        std::string location = location_to_read(answer);
        if (location.empty()) {
            continue;
        }
        auto [it, fresh] = admitted.emplace(location, false);
        if (fresh) {
            // A location past a bound stays refused for the rest of the search, its repeats too.
            std::size_t& from_host = per_host[answer.from];
            if (plan.locations.size() < kMaxLocations && from_host < kMaxLocationsPerHost) {
                ++from_host;
                it->second = true;
                plan.locations.push_back(location);
            }
        }
        if (it->second) {
            plan.answer_location[i] = std::move(location);
        }
    }
    return plan;
}

Result<RendererList> discover_renderers(int delay_seconds) {
    auto answers = ssdp_search("ssdp:all", delay_seconds, std::chrono::seconds(delay_seconds));
    if (!answers) {
        return fail_wrap("LoadSSDPservices search error", answers.error());
    }

    // A device answers once per service and often repeats itself; its description is read once
    // per search. The reads run side by side, each bounded by the description time-out, so hung
    // devices delay a search by one bound in all, and a flood of locations is cut at the bounds
    // per host and in all: whatever the network sends, a search costs a bounded time and bounded
    // work, and one host cannot crowd out the others.
    const ReadPlan plan = plan_description_reads(*answers);
    std::unordered_map<std::string, std::optional<soapcalls::DeviceIdentity>> identities;
    for (const auto& location : plan.locations) {
        identities.emplace(location, std::nullopt);
    }
    {
        std::mutex mu;
        std::vector<std::thread> readers;
        readers.reserve(plan.locations.size());
        for (const auto& location : plan.locations) {
            readers.emplace_back([&, location] {
                auto id = soapcalls::fetch_device_identity(location);
                if (id) {
                    std::lock_guard lk(mu);
                    identities[location] = std::move(*id);
                }
            });
        }
        for (auto& t : readers) {
            t.join();
        }
    }

    // Keyed by UDN; a description without one is known by its location alone.
    std::map<std::string, Renderer> by_device;
    for (const auto& location : plan.answer_location) {
        if (location.empty()) {
            continue;
        }
        const auto& id = identities.at(location);
        if (!id) {
            continue;
        }
        const std::string key = id->udn.empty() ? "location " + location : "udn " + id->udn;
        Renderer r{id->friendly_name, location, id->udn, profile_for(*id).label};
        auto [it, fresh] = by_device.emplace(key, r);
        // The later answer wins, but a renderer that answers on several addresses stays at the
        // one best for a cast (location_rank): IPv4 is also the one users know.
        if (!fresh && location_rank(location) <= location_rank(it->second.location)) {
            it->second = std::move(r);
        }
    }
    if (by_device.empty()) {
        return fail(kErrNoRenderers);
    }
    RendererList found;
    for (auto& [key, r] : by_device) {
        found.insert(std::move(r));
    }
    return found;
}

Result<std::string> find_renderer(const std::string& udn, int delay_seconds) {
    auto found = discover_renderers(delay_seconds);
    if (!found) {
        return std::unexpected(found.error());
    }
    for (const Renderer& r : *found) {
        if (!udn.empty() && r.udn == udn) {
            return r.location;
        }
    }
    return fail("no renderer of UDN " + udn + " answered");
}

Result<std::string> pick_renderer(const RendererList& devices, int device_number) {
    if (devices.empty() || device_number < 1 ||
        static_cast<std::size_t>(device_number) > devices.size()) {
        return fail("devicePicker: Requested device not available");
    }
    return std::next(devices.begin(), device_number - 1)->location;
}

}  // namespace velza::devices
