// The volume range of a renderer, from its RenderingControl service description. Renderers
// store whatever level they are sent (gmediarender keeps 101), so the front ends keep inside
// the range the renderer states for itself.

#include <algorithm>

#include "base/text.h"
#include "base/xml.h"
#include "soapcalls/description.h"

namespace velza::soapcalls {

namespace {

// Volume is a ui2 state variable in RenderingControl: 0 to 65535.
constexpr long long kLargestVolume = 65535;

bool read_level(const std::string& text, int& out) {
    std::string_view s = text;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    const auto n = whole_number<long long>(s);
    if (!n || *n < 0 || *n > kLargestVolume) {
        return false;
    }
    out = static_cast<int>(*n);
    return true;
}

}  // namespace

int VolumeRange::clamp(long long v) const {
    return static_cast<int>(std::clamp<long long>(v, min, max));
}

VolumeRange volume_range_from_scpd(std::string_view body) {
    VolumeRange def;
    auto doc = parse_xml_root(body, "scpd");
    if (!doc) {
        return def;
    }
    for (const auto& table : children_local(doc->root(), "serviceStateTable")) {
        for (const auto& var : children_local(table, "stateVariable")) {
            if (element_text(child_local(var, "name")) != "Volume") {
                continue;
            }
            auto range = child_local(var, "allowedValueRange");
            VolumeRange r;
            if (!range || !read_level(element_text(child_local(range, "minimum")), r.min) ||
                !read_level(element_text(child_local(range, "maximum")), r.max) || r.min >= r.max) {
                return def;
            }
            return r;
        }
    }
    return def;
}

Result<VolumeRange> get_volume_range(const std::string& scpd_url) {
    if (scpd_url.empty()) {
        return VolumeRange{};
    }
    auto resp = description_get(scpd_url);
    if (!resp) {
        return fail_wrap("GetVolumeRange Do GET error", resp.error());
    }
    auto body = description_body(**resp);
    if (!body) {
        return fail_wrap("GetVolumeRange read error", body.error());
    }
    return volume_range_from_scpd(*body);
}

}  // namespace velza::soapcalls
