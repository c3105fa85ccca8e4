#pragma once
// A hardware H.264 encoder, used only where it exists and works: a VAAPI render node under
// /dev/dri, an ffmpeg that lists h264_vaapi, and a one-frame encode through it that succeeds. The
// probe runs once per process; any failure leaves software encoding, with a note that says why.
//
// Threads: any thread.

#include <string>

namespace velza::utils {

struct HardwareEncoder {
    std::string device;  // "/dev/dri/renderD128"; empty: encode in software
    // Why a node that is there is not used (its test encode failed); empty otherwise.
    std::string note;
};

// The probe itself, on the render nodes of `dri_dir`, with the ffmpeg found on PATH.
[[nodiscard]] HardwareEncoder probe_hardware_encoder(const std::string& dri_dir);
// probe_hardware_encoder("/dev/dri"), run the first time it is asked for and kept.
[[nodiscard]] const HardwareEncoder& hardware_encoder();

}  // namespace velza::utils
