#pragma once
// The subtitles of one cast, chosen and made ready before the renderer hears of anything: the
// file the user named, one found beside the media by language, or a track inside the media; as
// UTF-8 SRT for the subtitles route, or drawn into the video. Private files (converted text, a
// track taken out of the media) live in a folder removed with the plan, at the end of the cast.
//
// Threads: plan_subtitles may run on any thread; the plan is then owned by one session. Its
// background pass (the rest of a long track) runs on a thread of its own, ended by the plan's
// destruction.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cast/request.h"
#include "httphandlers/subtitles_feed.h"
#include "utils/burn_in.h"
#include "utils/private_files.h"

namespace velza::cast {

// How much of a track inside the media is taken out before the cast starts; the rest follows
// while it plays.
inline constexpr std::chrono::minutes kFirstTrackMinutes{5};

struct SubtitlesPlan {
    SubtitlesPlan() = default;
    SubtitlesPlan(SubtitlesPlan&&) = default;
    SubtitlesPlan& operator=(SubtitlesPlan&&) = default;
    ~SubtitlesPlan();

    // What the subtitles URL is named after; empty: none announced (burned in, or none at all).
    std::string name;
    // What the subtitles route serves; null with an empty name.
    std::shared_ptr<httphandlers::SubtitlesFeed> feed;
    // Drawn into the video instead; the cast is then transcoded.
    std::optional<utils::BurnIn> burn_in;
    // For the user, in order: what was chosen ("subtitles: ..."), and why found subtitles were
    // dropped ("subtitles error: <path>: <reason>").
    std::vector<std::string> notes;

    // The private folder and the background pass share these with the pass's thread.
    std::shared_ptr<utils::PrivateDir> dir;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

// The subtitles for `request`, whose media is the local file `media_path` ("" for media that is
// no local file: only a named file is used then). `video` tells whether burn-in can apply.
// Errors (named subtitles or a named track): "subtitles error: <path>: <reason>".
[[nodiscard]] Result<SubtitlesPlan> plan_subtitles(const CastRequest& request,
                                                   const std::string& media_path, bool video);

}  // namespace velza::cast
