#pragma once
// The media and network utilities in one include: media type detection and DLNA content
// features, listen endpoints and liveness probes, random names, URL-safe file names and remote
// media streams.

#include "utils/dlnatools.h"
#include "utils/filetype.h"
#include "utils/iptools.h"
#include "utils/random.h"
#include "utils/urlencoder.h"
#include "utils/urlstreamer.h"
