// The reader of a user's renderer overrides and their application to the matched profile.

#include "devices/profile_overrides.h"

#include <map>
#include <memory>
#include <utility>

#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"

namespace velza::devices {

namespace {

constexpr std::string_view kBlanks = " \t\r";

bool names_udn(std::string_view section) {
    return section.size() >= 5 && iequals(section.substr(0, 5), "uuid:");
}

// A UDN is compared as renderers write it, but "uuid:" and the hex digits without regard to
// case: one firmware writes them upper, the next lower.
bool same_udn(std::string_view a, std::string_view b) {
    return iequals(a, b);
}

}  // namespace

const OverrideEntry* ProfileOverrides::entry_for(const soapcalls::DeviceIdentity& device) const {
    if (!device.udn.empty()) {
        for (const auto& e : entries) {
            if (e.by_udn && same_udn(e.renderer, device.udn)) {
                return &e;
            }
        }
    }
    for (const auto& e : entries) {
        if (!e.by_udn && e.renderer == device.friendly_name) {
            return &e;
        }
    }
    return nullptr;
}

RendererProfile ProfileOverrides::apply(RendererProfile matched,
                                        const soapcalls::DeviceIdentity& device) const {
    const OverrideEntry* entry = entry_for(device);
    if (!entry) {
        return matched;
    }
    if (!entry->profile.empty()) {
        if (const RendererProfile* named = find_profile(entry->profile)) {
            matched = *named;
        }
    }
    for (const auto& b : entry->behaviours) {
        // Every setting was tried when the file was read; one that fails now changes nothing.
        (void)set_behaviour(matched, b.key, b.value);
    }
    return matched;
}

std::string overrides_path() {
    const std::string dir = user_config_dir();
    return dir.empty() ? std::string() : dir + "/overrides.conf";
}

Result<ProfileOverrides> parse_profile_overrides(std::string_view text, const std::string& path) {
    ProfileOverrides out{.path = path, .entries = {}};
    auto at = [&](int line, const std::string& what) -> Result<ProfileOverrides> {
        return fail("overrides file " + path + ", line " + std::to_string(line) + ": " + what);
    };
    // Where each renderer's section began, so that a second one is told with the first's line.
    std::map<std::string, int> seen;
    // Every behaviour is tried on a profile of its own as it is read, so that a value the
    // catalogue cannot take is told at its line, not when a cast meets the renderer.
    RendererProfile trial = generic_profile();
    int line = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++line;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view raw = trim(text.substr(pos, end - pos), kBlanks);
        pos = end + 1;
        if (raw.empty() || raw.front() == '#' || raw.front() == ';') {
            continue;
        }
        if (invalid_utf8_at(raw) != std::string_view::npos) {
            return at(line, "the line is not UTF-8 text");
        }
        if (raw.front() == '[') {
            if (raw.back() != ']') {
                return at(line, quote(std::string(raw)) + " has no closing \"]\"");
            }
            const std::string name(trim(raw.substr(1, raw.size() - 2), kBlanks));
            if (name.empty()) {
                return at(line, "[] names no renderer");
            }
            const bool udn = names_udn(name);
            // UDNs are told apart without case, friendly names byte for byte.
            std::string known = udn ? "udn " : "name ";
            for (char c : name) {
                known += udn && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            if (auto it = seen.find(known); it != seen.end()) {
                return at(line,
                          "[" + name + "] was given before, on line " + std::to_string(it->second));
            }
            seen.emplace(known, line);
            out.entries.push_back(OverrideEntry{.by_udn = udn, .renderer = name, .line = line});
            trial = generic_profile();
            continue;
        }
        const std::size_t eq = raw.find('=');
        if (eq == std::string_view::npos) {
            return at(line, "no \"=\" in " + quote(std::string(raw)));
        }
        const std::string key(trim(raw.substr(0, eq), kBlanks));
        const std::string value(trim(raw.substr(eq + 1), kBlanks));
        if (key.empty()) {
            return at(line, "empty key");
        }
        if (out.entries.empty()) {
            return at(line, quote(std::string(raw)) + " stands before any [renderer] section");
        }
        OverrideEntry& entry = out.entries.back();
        if (key == "profile") {
            if (!entry.profile.empty()) {
                return at(line, "profile given twice");
            }
            if (!find_profile(value)) {
                return at(line, "profile: no profile named " + quote(value));
            }
            entry.profile = value;
            continue;
        }
        if (auto st = set_behaviour(trial, key, value); !st) {
            return at(line, st.error().message());
        }
        entry.behaviours.push_back(OverrideSetting{.key = key, .value = value, .line = line});
    }
    return out;
}

Result<std::optional<ProfileOverrides>> read_profile_overrides(const std::string& path) {
    StatFault fault = StatFault::None;
    auto text = read_small_file(path, kMaxOverridesFile, &fault);
    if (!text) {
        if (fault == StatFault::NotExist) {
            return std::optional<ProfileOverrides>();
        }
        return fail_wrap("overrides file " + path, text.error());
    }
    auto parsed = parse_profile_overrides(*text, path);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return std::optional<ProfileOverrides>(std::move(*parsed));
}

Status install_profile_overrides(const std::string& path) {
    if (path.empty()) {
        set_profile_override({});
        return {};
    }
    auto read = read_profile_overrides(path);
    if (!read) {
        set_profile_override({});
        return fail(read.error());
    }
    if (!*read) {
        set_profile_override({});
        return {};
    }
    auto shared = std::make_shared<const ProfileOverrides>(std::move(**read));
    set_profile_override(
        [shared](RendererProfile matched, const soapcalls::DeviceIdentity& device) {
            return shared->apply(std::move(matched), device);
        });
    return {};
}

}  // namespace velza::devices
