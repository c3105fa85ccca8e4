#pragma once
// Renderer discovery: one SSDP search, each AVTransport:1 answer named by its device description,
// and a picker over the resulting map. The map walks its friendly names in ascending byte order
// (std::string compares bytes as unsigned), which is the order every caller shows and picks in.

#include <map>
#include <string>

#include "base/error.h"

namespace velza::devices {

// Friendly name -> device description URL (the LOCATION of the answer).
using RendererMap = std::map<std::string, std::string>;

// The one shared value for "the search found no renderer"; compare with velza::is().
extern const Error ErrNoRenderers;

// Searches for `delaySeconds` (also the MX) and resolves every AVTransport:1 answer; answers
// whose description cannot be read are skipped. Never returns an empty map.
[[nodiscard]] Result<RendererMap> LoadSSDPservices(int delaySeconds);

// The description URL at the 1-based position `deviceNumber` of the names in byte order.
[[nodiscard]] Result<std::string> DevicePicker(const RendererMap& devices, int deviceNumber);

}  // namespace velza::devices
