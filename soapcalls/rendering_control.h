#pragma once
// Volume and mute on a renderer's RenderingControl service, by the service's control URL: a
// front end asks them of the renderer it has chosen, with or without a cast. A SOAP fault or an
// error status is not a failure: the set calls ignore the answer and the get calls only fail when
// it does not decode, so the caller decides what to show. Each exchange is bounded by 30 s of
// silence. Any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velza::soapcalls {

// CurrentMute as the renderer says it: "0", "1", or whatever else.
[[nodiscard]] Result<std::string> get_mute(const std::string& rendering_control_url);
// number: "0" or "1".
[[nodiscard]] Status set_mute(const std::string& rendering_control_url, const std::string& number);

// The volume range of a renderer whose service description states none (RenderingControl's
// usual one).
inline constexpr int kVolumeMin = 0;
inline constexpr int kVolumeMax = 100;

// The volume levels a renderer takes: the allowedValueRange of the Volume state variable in its
// RenderingControl service description (soapcalls/description.h reads it), 0-100 when it states
// none (or none that makes sense).
struct VolumeRange {
    int min = kVolumeMin;
    int max = kVolumeMax;
    // v moved into the range; any long long is safe.
    [[nodiscard]] int clamp(long long v) const;
    bool operator==(const VolumeRange&) const = default;
};

// The renderer's level, read into its range: a renderer that reports a level past either end
// (or a huge one) is taken at that end, so that a step from it stays inside.
[[nodiscard]] Result<int> get_volume(const std::string& rendering_control_url,
                                     const VolumeRange& range = {});
[[nodiscard]] Status set_volume(const std::string& rendering_control_url, const std::string& v);

// The level `step` away from `current`, inside the range. The sum is formed in a wider type, so
// that no level a renderer reports can overflow it.
[[nodiscard]] int stepped_volume(int current, int step, const VolumeRange& range = {});

// The answer halves of get_mute and get_volume: what each makes of an answer body,
// with the same error texts. A volume outside the range is read as its nearest end.
[[nodiscard]] Result<std::string> parse_mute_answer(std::string_view body);
[[nodiscard]] Result<int> parse_volume_answer(std::string_view body, const VolumeRange& range = {});

}  // namespace velza::soapcalls
