#pragma once
// The volume step of both front ends (the terminal's Page Up and Page Down, the desktop's plus
// and minus buttons), with or without a cast: read the renderer's level into its range, move it
// one step, send it unless that is where the renderer is already (at either end of its range a
// renderer would store a level past it: gmediarender keeps 101), and read back what it took.
//
// Threads: any thread; each call blocks for its exchanges with the renderer.

#include <expected>
#include <string>

#include "base/error.h"
#include "soapcalls/rendering_control.h"

namespace velza::cast {

// Where a step failed: reading the level (then nothing was asked of the renderer) or sending
// the new one. The front ends word the two differently.
enum class VolumeStepFailure { Read, Send };
struct VolumeStepError {
    VolumeStepFailure failed;
    Error error;  // the call's own ("GetVolumeSoapCall ...", "SetMuteSoapCall ...")
};

// The level the renderer reports after the step, or the one asked for when it cannot be read
// back.
[[nodiscard]] std::expected<int, VolumeStepError> step_volume(
    const std::string& rendering_control_url, const soapcalls::VolumeRange& range, int step);

}  // namespace velza::cast
