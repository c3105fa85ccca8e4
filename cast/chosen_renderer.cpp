// The chosen renderer's volume and mute, asked of its RenderingControl service.

#include "cast/chosen_renderer.h"

#include <algorithm>

namespace velza::cast {

Result<RendererServices> read_renderer_services(const std::string& description_url) {
    return soapcalls::fetch_renderer_services(description_url);
}

int volume_step_of(const VolumeRange& range) {
    // The subtraction is done in long long because max - min of two ints can overflow an int, for
    // example when min is far below zero.
    const long long span = static_cast<long long>(range.max) - range.min;
    // Adding 50 before dividing by 100 rounds to the nearest whole step: a span of 100 gives 550 /
    // 100 = 5, a span of 30 gives 200 / 100 = 2. A span of 5 gives 75 / 100 = 0, which max lifts
    // to 1 so a press still moves the level.
    return static_cast<int>(std::max<long long>(1, (span * 5 + 50) / 100));
}

ChosenRenderer::ChosenRenderer(RendererServices services) : services_(std::move(services)) {}

Result<std::shared_ptr<ChosenRenderer>> ChosenRenderer::open(const std::string& description_url) {
    auto services = read_renderer_services(description_url);
    if (!services) {
        return std::unexpected(services.error());
    }
    return std::make_shared<ChosenRenderer>(std::move(*services));
}

VolumeRange ChosenRenderer::volume_range() {
    {
        // The lock ends with this block, before the fetch, so two first callers may both fetch;
        // the later one to finish overwrites range_.
        std::lock_guard lk(mu_);
        if (range_) {
            return *range_;
        }
    }
    auto range = soapcalls::get_volume_range(services_.rendering_control_scpd_url);
    if (!range) {
        // range_ stays empty here, so the default is not kept and the next call fetches again.
        return {};
    }
    std::lock_guard lk(mu_);
    range_ = *range;
    return *range;
}

Result<int> ChosenRenderer::volume() {
    return soapcalls::get_volume(services_.rendering_control_url, volume_range());
}

std::expected<int, VolumeStepError> ChosenRenderer::step_volume(int steps) {
    const VolumeRange range = volume_range();
    return cast::step_volume(services_.rendering_control_url, range, steps * volume_step_of(range));
}

std::expected<int, VolumeStepError> ChosenRenderer::set_volume(int level) {
    const VolumeRange range = volume_range();
    auto current = soapcalls::get_volume(services_.rendering_control_url, range);
    if (!current) {
        return std::unexpected(VolumeStepError{VolumeStepFailure::Read, current.error()});
    }
    // The absolute level becomes a difference from the level just read: with a range of 0-100, a
    // current level of 40 and a request for 130, the clamp gives 100 and the change is +60.
    return cast::step_volume(services_.rendering_control_url, range, range.clamp(level) - *current);
}

Result<MuteState> ChosenRenderer::mute() {
    auto m = soapcalls::get_mute(services_.rendering_control_url);
    if (!m) {
        return std::unexpected(m.error());
    }
    const MuteState state =
        *m == "0" ? MuteState::Unmuted : (*m == "1" ? MuteState::Muted : MuteState::Unknown);
    // An Unknown answer leaves the remembered state as it was.
    if (state != MuteState::Unknown) {
        note_muted(state == MuteState::Muted);
    }
    return state;
}

Status ChosenRenderer::set_mute(bool on) {
    if (auto st = soapcalls::set_mute(services_.rendering_control_url, on ? "1" : "0"); !st) {
        return st;
    }
    // Reached only once the request succeeded, so a failed one does not change what toggle_mute
    // starts from.
    note_muted(on);
    return {};
}

Result<bool> ChosenRenderer::toggle_mute() {
    std::optional<bool> known = last_muted();
    if (!known) {
        auto m = mute();
        if (!m) {
            return std::unexpected(m.error());
        }
        // A renderer that answers neither 0 nor 1 is taken as not muted: the press mutes.
        known = *m == MuteState::Muted;
    }
    const bool want = !*known;
    if (auto st = set_mute(want); !st) {
        return std::unexpected(st.error());
    }
    return want;
}

std::optional<bool> ChosenRenderer::last_muted() const {
    std::lock_guard lk(mu_);
    return muted_;
}

// Takes mu_ itself, and std::mutex is not recursive, so a caller must not hold it.
void ChosenRenderer::note_muted(bool muted) {
    std::lock_guard lk(mu_);
    muted_ = muted;
}

}  // namespace velza::cast
