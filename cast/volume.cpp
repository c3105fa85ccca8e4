// The one volume step of both front ends.

#include "cast/volume.h"

namespace velza::cast {

std::expected<int, VolumeStepError> step_volume(const std::string& rendering_control_url,
                                                const soapcalls::VolumeRange& range, int step) {
    auto current = soapcalls::get_volume(rendering_control_url, range);
    if (!current) {
        return std::unexpected(VolumeStepError{VolumeStepFailure::Read, current.error()});
    }
    const int next = soapcalls::stepped_volume(*current, step, range);
    if (next != *current) {
        if (auto st = soapcalls::set_volume(rendering_control_url, std::to_string(next)); !st) {
            return std::unexpected(VolumeStepError{VolumeStepFailure::Send, st.error()});
        }
    }
    // The level the renderer took, which need not be the one asked for.
    auto level = soapcalls::get_volume(rendering_control_url, range);
    return level ? *level : next;
}

}  // namespace velza::cast
