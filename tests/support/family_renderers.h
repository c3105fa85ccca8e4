#pragma once
// Fake renderers of television families that the lab has no device of, each showing one
// behaviour that renderer-quirks.md documents for its family, made of a FakeRenderer and the
// requests such a set makes of the media server once it is told to play. A test casts to one
// (from the terminal or the desktop) and then plays the set's part with the fetch helpers.

#include <cstddef>
#include <string>

#include "tests/support/fake_renderer.h"

namespace velza::testing {

// The UPnP fault a Samsung set of 2010-2014 answers a SetAVTransportURI whose metadata holds a
// text/srt res with: it takes the subtitles for the media and cannot play them.
inline constexpr int kSubtitlesTakenForMedia = 714;

// A Samsung set of 2013 (UE40F6400, before Tizen): shows subtitles only through the
// "CaptionInfo.sec" answer to its "getCaptionInfo.sec: 1" on the media GET, and refuses a cast
// whose metadata holds a text/srt res (kSubtitlesTakenForMedia, "Illegal MIME-type").
void make_caption_header_tv(FakeRenderer& tv);

// What such a set makes of the media once told to play: the status of its media GET with
// "getCaptionInfo.sec: 1", the subtitles URL the answer named ("" for none), and the subtitles
// fetched from there ("" when none were named, or the fetch failed).
struct CaptionFetch {
    int status = 0;
    std::string caption_url;
    std::string subtitles;
};
[[nodiscard]] CaptionFetch fetch_like_samsung(const std::string& media_url);

// An LG webOS set whose Sink list names MPEG-TS only, and which seeks a stream with
// "TimeSeekRange.dlna.org: npt=N-" on the media GET (the way Samsung and LG sets seek a live
// transcode from their remote).
void make_time_seek_tv(FakeRenderer& tv);

// One media GET of such a set: the answer's status, its TimeSeekRange.dlna.org and
// contentFeatures.dlna.org headers ("" when absent), and whether MPEG-TS packets came (the first
// three of 188 bytes each open with the sync byte). Reads at most `bytes` of the body.
struct TimeSeekFetch {
    int status = 0;
    std::string time_seek_range;
    std::string content_features;
    bool mpeg_ts = false;
};
[[nodiscard]] TimeSeekFetch fetch_with_time_seek(const std::string& media_url,
                                                 const std::string& range,
                                                 std::size_t bytes = 4 * 188);

// The CurrentURI and the metadata (unescaped once) of a SetAVTransportURI body.
[[nodiscard]] std::string current_uri_of(const std::string& soap_body);
[[nodiscard]] std::string metadata_of(const std::string& soap_body);
// The text of the first <tag> element of a SOAP body (NextURI, CurrentURI of an answer),
// unescaped once; "" when there is none.
[[nodiscard]] std::string element_of(const std::string& soap_body, const std::string& tag);

}  // namespace velza::testing
