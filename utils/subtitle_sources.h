#pragma once
// Where a cast's subtitles come from: files beside the media (movie.srt, movie.LANG.srt, .vtt,
// .ass), the subtitle tracks inside the media (listed by ffprobe, text tracks taken out by
// ffmpeg), and the user's preferred languages that choose among them.
//
// Threads: any thread; nothing here keeps state.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velza::utils {

// A subtitles file found beside the media; language is the LANG of movie.LANG.srt, lower case,
// empty for movie.srt.
struct ExternalSubtitles {
    std::string path;
    std::string language{};
};

// A subtitle track inside the media. number counts the media's subtitle tracks from 0 (what
// -st N names, ffmpeg's 0:s:N); language is the track's tag as written ("eng"), empty if none.
struct EmbeddedTrack {
    int number = 0;
    int stream_index = 0;
    std::string codec{};  // ffprobe's name: subrip, ass, webvtt, mov_text, hdmv_pgs_subtitle, ...
    std::string language{};
    std::string title{};
    // Text tracks can be made SRT; picture tracks (PGS, DVB, VobSub) can only be drawn in.
    [[nodiscard]] bool text() const;
    // "text" or "picture", as lists show it.
    [[nodiscard]] std::string kind() const;
};

// The languages from a list such as "fr,en" (commas or colons, any case); when the list is
// empty, from the environment: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG ("fr_FR.UTF-8" gives
// "fr"); "C" and "POSIX" name none.
[[nodiscard]] std::vector<std::string> preferred_languages(std::string_view list = {});

// True when two language codes name the same language: "en", "eng" and "en-US" all match.
[[nodiscard]] bool same_language(std::string_view a, std::string_view b);

// The subtitles files beside `media`: regular files standing there themselves (a symbolic link
// is passed over, as anyone who can write to the folder could plant one), sorted by name.
[[nodiscard]] std::vector<ExternalSubtitles> find_external_subtitles(const std::string& media);

// The file a cast uses: the first preferred language that one of them has, else the one without
// a language, else the first; none when the list is empty.
[[nodiscard]] std::optional<ExternalSubtitles> pick_external_subtitles(
    const std::vector<ExternalSubtitles>& found, const std::vector<std::string>& languages);

// The subtitle tracks of a local media file, by ffprobe. Error: "ffprobe: <reason>".
[[nodiscard]] Result<std::vector<EmbeddedTrack>> probe_subtitle_tracks(const std::string& media);

// The track `selector` names: a number (the track's number) or a language code. Error
// "no subtitle track <selector> in <media>" (the media as given to name it).
[[nodiscard]] Result<EmbeddedTrack> select_track(const std::vector<EmbeddedTrack>& tracks,
                                                 std::string_view selector,
                                                 const std::string& media);

// The first text track in a preferred language, in the order of the languages.
[[nodiscard]] std::optional<EmbeddedTrack> preferred_track(
    const std::vector<EmbeddedTrack>& tracks, const std::vector<std::string>& languages);

// A text track as SRT, by ffmpeg. With `first` given only the cues that start within that much
// of the media (ffmpeg stops reading there, so a long film gives its start at once). Errors
// "subtitle track <n> is a picture track", or ffmpeg's failure. Setting `cancelled` ends it.
[[nodiscard]] Result<std::string> extract_text_track(
    const std::string& media, const EmbeddedTrack& track,
    std::optional<std::chrono::seconds> first = std::nullopt,
    const std::atomic<bool>* cancelled = nullptr);

}  // namespace velza::utils
