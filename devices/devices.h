#pragma once
// Renderer discovery: one SSDP search, each AVTransport answer (service versions 1 to 3) named by
// its device description, and a picker over the renderers found. A renderer is known by its UDN,
// so two renderers of the same friendly name are two entries; the list walks the friendly names
// in ascending byte order (std::string compares bytes as unsigned), same names in the order of
// their URLs, which is the order every caller shows and picks in.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ssdp.h"

namespace velza::devices {

struct Renderer {
    std::string name{};      // the friendly name, as the description gives it (maybe empty)
    std::string location{};  // the device description URL
    std::string udn{};       // the description's UDN; "" when it has none (then known by location)
    std::string profile{};   // the label of its profile (profile_for, devices/renderer_profiles.h)
    friend bool operator==(const Renderer&, const Renderer&) = default;
};

// Friendly name, then location, then UDN, each in ascending byte order.
struct RendererOrder {
    [[nodiscard]] bool operator()(const Renderer& a, const Renderer& b) const;
};
// One entry per renderer, walked in that order.
using RendererList = std::set<Renderer, RendererOrder>;

// The one shared value for "the search found no renderer"; compare with velza::is().
extern const Error kErrNoRenderers;

// Distinct description locations read per search, per answering host and in all; answers beyond
// them are not looked at. The bound per host keeps one host's flood from crowding out the others.
inline constexpr std::size_t kMaxLocations = 100;
inline constexpr std::size_t kMaxLocationsPerHost = 8;

// True for the search targets of the AVTransport service versions 1, 2 and 3, byte for byte.
[[nodiscard]] bool is_av_transport_type(std::string_view st);

// The location to read for an answer: its LOCATION when that is an http URL on the very address
// the answer came from (any host may answer, and must not make us fetch from another, the
// caster's own loopback least of all), with the zone of the interface it came through put in for
// an IPv6 link-local address. "" when the answer is not to be followed.
[[nodiscard]] std::string location_to_read(const SsdpAnswer& answer);

// What one search's answers (in arrival order) make discovery read: the distinct locations of
// the AVTransport answers that location_to_read keeps, in order of first arrival, within the
// bounds above; and for each answer the location read for it ("" for none).
struct ReadPlan {
    std::vector<std::string> locations;
    std::vector<std::string> answer_location;
};
[[nodiscard]] ReadPlan plan_description_reads(const std::vector<SsdpAnswer>& answers);

// Searches for `delay_seconds` (also the MX) and resolves every AVTransport answer; answers
// whose description cannot be read are skipped. The descriptions are read concurrently, so the
// reads take one description time-out at most. Several answers of one UDN make one entry: the
// later answer's location wins, except that an IPv4 location is kept over an IPv6 one, and an
// IPv6 one that needs no zone over a link-local one. Never returns an empty list.
[[nodiscard]] Result<RendererList> discover_renderers(int delay_seconds);

// The description URL of the renderer whose UDN is `udn`, by one search of `delay_seconds`: a
// renderer that restarted on another port keeps its UDN. Errors: the search's, or
// "no renderer of UDN <udn> answered".
[[nodiscard]] Result<std::string> find_renderer(const std::string& udn, int delay_seconds);

// The description URL at the 1-based position `device_number` of the list.
[[nodiscard]] Result<std::string> pick_renderer(const RendererList& devices, int device_number);

}  // namespace velza::devices
