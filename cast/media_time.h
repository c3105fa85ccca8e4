#pragma once
// The time text both front ends show for a position in the media (H:MM:SS), the same text a
// seek sends to the renderer.

#include "soapcalls/position.h"

namespace velza::cast {

using soapcalls::format_media_time;

}  // namespace velza::cast
