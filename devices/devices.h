#pragma once
// Renderer discovery: one SSDP search, each AVTransport answer (service versions 1 to 3) named by
// its device description, and a picker over the resulting map. The map walks its friendly names in
// ascending byte order (std::string compares bytes as unsigned), which is the order every caller
// shows and picks in.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velza::devices {

// Friendly name -> device description URL (the LOCATION of the answer).
using RendererMap = std::map<std::string, std::string>;

// The one shared value for "the search found no renderer"; compare with velza::is().
extern const Error kErrNoRenderers;

// Distinct description locations read per search; answers beyond them are not looked at.
inline constexpr std::size_t kMaxLocations = 100;

// True for the search targets of the AVTransport service versions 1, 2 and 3, byte for byte.
[[nodiscard]] bool is_av_transport_type(std::string_view st);

// Searches for `delay_seconds` (also the MX) and resolves every AVTransport answer; answers
// whose description cannot be read are skipped. The descriptions are read concurrently, so the
// reads take one description time-out at most. Never returns an empty map.
[[nodiscard]] Result<RendererMap> discover_renderers(int delay_seconds);

// The description URL at the 1-based position `device_number` of the names in byte order.
[[nodiscard]] Result<std::string> pick_renderer(const RendererMap& devices, int device_number);

}  // namespace velza::devices
