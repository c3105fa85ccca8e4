#pragma once
// What a renderer's profile (devices/renderer_profiles.h) makes of one cast, as the plain values
// that the layers below read from the cast's record: how the metadata carries subtitles and the
// title, what the media route answers, and how the calls take the renderer's habits. The cast is
// the one place where a profile becomes such values; the media server and the SOAP builders
// never see a profile.
//
// Threads: any; the record is filled before it is shared.

#include <optional>

#include "devices/renderer_profiles.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/sink_protocols.h"

namespace velza::cast {

// The metadata's form for the profile; a text/srt res "when the Sink list takes it" needs the
// list (nullopt: the renderer told nothing, and gets none).
[[nodiscard]] soapcalls::DidlStyle didl_style_of(
    const devices::RendererProfile& profile, const std::optional<soapcalls::SinkProtocols>& sink);

// Sets the record's profile values (didl_style, caption_info_header, play_701_while_playing_is_
// start, seek_stream_tells, event_hold, chunked_streams).
void apply_profile(soapcalls::CastRecord& record, const devices::RendererProfile& profile,
                   const std::optional<soapcalls::SinkProtocols>& sink);

}  // namespace velza::cast
