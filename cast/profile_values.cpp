/*
 * Turns a renderer's profile into plain fields of a cast record. apply_profile gets the metadata
 * style from didl_style_of and copies or converts the rest; neither keeps state, and only the
 * text/srt choice looks at the Sink list.
 */
#include "cast/profile_values.h"

#include <chrono>

namespace velza::cast {

soapcalls::DidlStyle didl_style_of(const devices::RendererProfile& profile,
                                   const std::optional<soapcalls::SinkProtocols>& sink) {
    bool srt = false;
    switch (profile.subtitles.srt_resource) {
        case devices::SrtResource::Always:
            srt = true;
            break;
        case devices::SrtResource::WhenSinkTakes:
            // The presence test comes first, so a missing list yields false and is never
            // dereferenced.
            srt = sink && sink->accepts("text/srt");
            break;
        case devices::SrtResource::Never:
            break;
    }
    return {.caption_info = profile.subtitles.caption_info_didl,
            .srt_resource = srt,
            .panasonic_subtitles = profile.subtitles.panasonic_attributes,
            .ascii_title = profile.title.ascii_only,
            .dot_in_title = profile.title.dot_for_subtitles,
            .time_seek = profile.seek_by_time,
            .byte_seek = profile.seek_by_bytes};
}

// Assigns just these six fields, without a lock; a second call overwrites them.
void apply_profile(soapcalls::CastRecord& record, const devices::RendererProfile& profile,
                   const std::optional<soapcalls::SinkProtocols>& sink) {
    record.didl_style = didl_style_of(profile, sink);
    record.caption_info_header = profile.subtitles.caption_info_header;
    record.play_701_while_playing_is_start = profile.play_701_while_playing_is_start;
    record.seek_stream_tells = profile.seek_stream_tells;
    // The profile holds a bare count of milliseconds: 250 becomes 250 ms here.
    record.event_hold = std::chrono::milliseconds(profile.early_event_hold_ms);
    // Every live_length other than Chunked gives false.
    record.chunked_streams = profile.live_length == devices::LiveLength::Chunked;
}

}  // namespace velza::cast
