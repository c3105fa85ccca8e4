#pragma once
// What a front end asks for when it starts a cast: the media, its subtitles, whether to
// transcode, and the renderer to play on. A plain value: build it, hand it to CastSession::prepare.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "soapcalls/description.h"

namespace velza::cast {

// A file on this machine; opened anew by every request of the renderer.
struct LocalFile {
    std::string path;  // absolute: the media URL is named after it
};

// Media behind an HTTP URL, opened anew for every request of the renderer (an image is held
// whole).
struct RemoteUrl {
    std::string url;
};

// Media already in memory. name is what the media URL is named after; type, when empty, is
// found from the first bytes.
struct InMemoryMedia {
    std::vector<char> bytes;
    std::string name;
    std::string type;
};

using MediaSource = std::variant<LocalFile, RemoteUrl, InMemoryMedia>;

// The renderer: its description URL (read at prepare time), or services already extracted.
struct RendererAddress {
    std::string description_url;
    std::optional<soapcalls::RendererServices> services;
};

// How the cast's subtitles are chosen, beyond the file in CastRequest::subtitles.
struct SubtitlesChoice {
    // The user named the file (-s, the desktop's own file): one that cannot be used fails the
    // cast before the renderer hears of it. Found ones are dropped with a note instead.
    bool named = false;
    // Look beside a local media file for movie.srt, movie.LANG.srt, .vtt, .ass; and, when there
    // are none, in the media for a text track in a preferred language.
    bool find = false;
    // The charset of the file where detection guesses wrong (any name iconv knows); "" detects.
    std::string encoding{};
    // A track inside the media, by number (from 0) or language code; "" for none named.
    std::string track{};
    // Preferred languages, first first ("fr", "eng"); empty: none preferred.
    std::vector<std::string> languages{};
    // Draw the subtitles into the video (it is transcoded then); nothing is announced apart.
    bool burn_in = false;
};

struct CastRequest {
    MediaSource media;
    // The absolute path of the subtitles file, announced whether or not it exists yet (it is
    // served once it appears); empty for none. A link standing there is not followed: a front end
    // resolves subtitles the user named (resolve_existing) and passes found ones as they are.
    std::string subtitles;
    bool transcode = false;
    RendererAddress renderer;
    SubtitlesChoice subtitles_choice{};
};

}  // namespace velza::cast
