// Fuzz target: the answers to GetMute and GetVolume, which a renderer writes as it likes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "soapcalls/cast_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto mute = velza::soapcalls::parse_mute_answer(body);
    if (!mute && mute.error().message().rfind("GetMuteSoapCall XML Decode error: ", 0) != 0) {
        __builtin_trap();
    }
    auto volume = velza::soapcalls::parse_volume_answer(body);
    if (volume &&
        (*volume < velza::soapcalls::kVolumeMin || *volume > velza::soapcalls::kVolumeMax)) {
        __builtin_trap();  // a volume read is always inside the range
    }
    if (volume) {
        // The steps of Page Up and Page Down stay in the range from any level read.
        for (int step : {-1, 1}) {
            const int next = velza::soapcalls::stepped_volume(*volume, step);
            if (next < velza::soapcalls::kVolumeMin || next > velza::soapcalls::kVolumeMax) {
                __builtin_trap();
            }
        }
    }
    if (!volume && volume.error().message().rfind("GetVolumeSoapCall ", 0) != 0) {
        __builtin_trap();
    }
    // A renderer whose range goes past 100 is read and stepped inside that range.
    const velza::soapcalls::VolumeRange wide{10, 150};
    if (auto v = velza::soapcalls::parse_volume_answer(body, wide)) {
        for (int step : {-1, 1}) {
            const int next = velza::soapcalls::stepped_volume(*v, step, wide);
            if (*v < wide.min || *v > wide.max || next < wide.min || next > wide.max) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
