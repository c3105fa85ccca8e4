// Fuzz target: a user's renderer overrides file, which may hold anything a person or an editor
// leaves in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/profile_overrides.h"
#include "devices/renderer_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = "/fuzz/overrides.conf";
    auto got = velza::devices::parse_profile_overrides(text, path);
    if (!got) {
        // Every fault names the file and the line.
        if (got.error().message().rfind("overrides file " + path + ", line ", 0) != 0) {
            __builtin_trap();
        }
        return 0;
    }
    for (const auto& e : got->entries) {
        if (e.renderer.empty() || e.line < 1) {
            __builtin_trap();
        }
        // Every section applies, and what it names was tried when it was read.
        const velza::soapcalls::DeviceIdentity device{
            .friendly_name = e.by_udn ? std::string() : e.renderer,
            .udn = e.by_udn ? e.renderer : std::string()};
        if (got->entry_for(device) == nullptr) {
            __builtin_trap();
        }
        auto applied = got->apply(velza::devices::generic_profile(), device);
        if (!e.profile.empty() && applied.name != e.profile) {
            __builtin_trap();
        }
        for (const auto& b : e.behaviours) {
            if (b.line <= e.line) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
