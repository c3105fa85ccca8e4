#pragma once
// A renderer that a front end has chosen but does not cast to (or not yet): what its description
// says it offers, and its volume and mute on the RenderingControl service. The desktop keeps one
// for the renderer selected in its list; a cast to it goes through CastSession (cast/session.h),
// whose poll then reports mute and volume instead of this object's.
//
// The decisions a front end must not make for itself are taken here: which way a mute press goes
// (the renderer's last word, asked for when it has said nothing yet), where a volume step lands
// (inside the range the renderer states), and what a GetMute answer means.
//
// Threads: any thread, but every call that talks to the renderer blocks for that exchange, so a
// front end calls them from a worker, never from its GUI thread. The remembered values are guarded
// by the object's own lock, which is never held across a network call.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/volume.h"
#include "soapcalls/description.h"
#include "soapcalls/rendering_control.h"

namespace velza::cast {

// The service URLs of a renderer's description, and its volume range; names of cast/ so that a
// front end needs no header below it.
using RendererServices = soapcalls::RendererServices;
using VolumeRange = soapcalls::VolumeRange;

// Reads the renderer's description at description_url (one bounded GET): its service URLs and
// UDN. Errors are the reader's own ("DMRextractor ...").
[[nodiscard]] Result<RendererServices> read_renderer_services(const std::string& description_url);

// The renderer's reported mute state; Unknown for an answer other than "0" or "1".
enum class MuteState { Unmuted, Muted, Unknown };

// One volume step of the front ends: 5 percent of the renderer's range, at least 1, so that
// halving the level takes ten presses whatever the range.
[[nodiscard]] int volume_step_of(const VolumeRange& range);

class ChosenRenderer {
  public:
    explicit ChosenRenderer(RendererServices services);
    ChosenRenderer(const ChosenRenderer&) = delete;
    ChosenRenderer& operator=(const ChosenRenderer&) = delete;

    // Reads the description (read_renderer_services) and makes the object; no other request.
    [[nodiscard]] static Result<std::shared_ptr<ChosenRenderer>> open(
        const std::string& description_url);

    [[nodiscard]] const RendererServices& services() const { return services_; }

    // The range the renderer's service description states: read on the first call and kept;
    // a description that cannot be read gives the usual 0-100 and is asked again next time.
    [[nodiscard]] VolumeRange volume_range();
    // The level, read into the range.
    [[nodiscard]] Result<int> volume();
    // The level `steps` volume steps (volume_step_of) away; the level read back.
    [[nodiscard]] std::expected<int, VolumeStepError> step_volume(int steps);
    // The level moved into the range and sent (nothing when the renderer is there already); the
    // level read back.
    [[nodiscard]] std::expected<int, VolumeStepError> set_volume(int level);
    // GetMute; remembered for toggle_mute.
    [[nodiscard]] Result<MuteState> mute();
    [[nodiscard]] Status set_mute(bool on);
    // Unmutes when the renderer last said it is muted, mutes otherwise; the renderer is asked
    // first when it has said nothing yet. Gives the state now set.
    [[nodiscard]] Result<bool> toggle_mute();
    // What the renderer last said (or was last told successfully); nullopt before.
    [[nodiscard]] std::optional<bool> last_muted() const;
    // A cast's poll read the mute state: toggle_mute goes from it.
    void note_muted(bool muted);

  private:
    const RendererServices services_;

    mutable std::mutex mu_;
    std::optional<VolumeRange> range_;  // guarded by mu_
    std::optional<bool> muted_;         // guarded by mu_
};

}  // namespace velza::cast
