#pragma once
// A user's own corrections of the renderer catalogue (renderer_profiles.h): a small text file,
// "$XDG_CONFIG_HOME/velza/overrides.conf", with one section per renderer, named by its UDN or by
// its friendly name, each naming a profile of the catalogue and/or single behaviours:
//
//     # The bedroom TV plays only with minimal metadata.
//     [uuid:5c863963-f2a2-491e-8b60-079cdadad147]
//     profile = samsung-tizen
//     metadata = minimal
//
//     [Living Room TV]
//     dlna-flags = off
//
// A section whose name starts with "uuid:" is a UDN (UPnP writes every UDN so), any other is a
// friendly name, compared byte for byte. A renderer that has a section of its UDN takes that one,
// else the section of its name; the named profile replaces the matched one, and the behaviours
// (written as behaviours_of prints them) are set on it in the order of the file. Lines starting
// with "#" or ";" are comments; blanks around names, keys and values are no part of them.
//
// A file is taken whole or not at all: its first fault is an error naming the file, the line and
// the key, and the caller goes on with the catalogue alone. A missing file is no error.
//
// Threads: any thread; the values are plain data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devices/renderer_profiles.h"
#include "soapcalls/description.h"

namespace velza::devices {

// One "key = value" line of a section.
struct OverrideSetting {
    std::string key;
    std::string value;
    int line = 0;
    friend bool operator==(const OverrideSetting&, const OverrideSetting&) = default;
};

// One section: the renderer it is for and what it changes.
struct OverrideEntry {
    bool by_udn = false;    // the section is named by a UDN, not by a friendly name
    std::string renderer;   // the UDN or the friendly name
    int line = 0;           // of the section's [header]
    std::string profile{};  // "" when the section names none (the matched one stays)
    std::vector<OverrideSetting> behaviours{};
    friend bool operator==(const OverrideEntry&, const OverrideEntry&) = default;
};

struct ProfileOverrides {
    std::string path;  // the file they were read from
    std::vector<OverrideEntry> entries;

    // The section for this renderer: of its UDN, else of its friendly name; nullptr when none.
    [[nodiscard]] const OverrideEntry* entry_for(const soapcalls::DeviceIdentity& device) const;
    // The matched profile with this renderer's section applied (as it is without one).
    [[nodiscard]] RendererProfile apply(RendererProfile matched,
                                        const soapcalls::DeviceIdentity& device) const;
};

// The largest file read; a bigger one is no list of a user's renderers.
inline constexpr std::size_t kMaxOverridesFile = 64 * 1024;

// The file's place: "<user_config_dir()>/overrides.conf", "" when there is no such folder.
[[nodiscard]] std::string overrides_path();

// Reads the text of a file at `path` (named in the errors). Every fault is
// "overrides file <path>, line <n>: <what>", <what> naming the key where there is one:
//   "profile: no profile named \"samsng\"", "unknown behaviour \"metdata\"",
//   "metadata: \"most\" is not one of full, minimal, none", "\"dlna-flags = off\" stands before
//   any [renderer] section", "no \"=\" in \"metadata minimal\"", "empty key", "[] names no
//   renderer", "[Living Room TV] was given before, on line 2", "profile given twice".
[[nodiscard]] Result<ProfileOverrides> parse_profile_overrides(std::string_view text,
                                                               const std::string& path);

// Reads the file at `path`: nullopt when it does not exist. Errors: the parse errors above, and
// "overrides file <path>: <reason>" when it cannot be read (or is larger than kMaxOverridesFile).
[[nodiscard]] Result<std::optional<ProfileOverrides>> read_profile_overrides(
    const std::string& path);

// At start, before any cast: reads the file at overrides_path() and installs it as the
// catalogue's override (set_profile_override). Gives the error for the caller to show; a bad file
// leaves the catalogue without any override. Any thread, but once.
[[nodiscard]] Status install_profile_overrides(const std::string& path = overrides_path());

}  // namespace velza::devices
