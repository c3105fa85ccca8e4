#pragma once
// The media and network utilities in one include: media type detection and DLNA content
// features, listen endpoints and liveness probes, random names, URL-safe file names and remote
// media streams.

#include "utils/dlna.h"
#include "utils/ip_tools.h"
#include "utils/media_types.h"
#include "utils/random.h"
#include "utils/url_encoder.h"
#include "utils/url_streamer.h"
