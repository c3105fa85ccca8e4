#pragma once
// The check of the fuzz targets: a broken property stops the run at once, as a crash that
// libFuzzer keeps, in every build type (assert would vanish under NDEBUG).

namespace velza::fuzz {

inline void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace velza::fuzz
