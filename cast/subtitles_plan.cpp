// The choice of a cast's subtitles and their preparation: loaded and converted once, before the
// renderer is told of them; a long track taken out of the media in two passes.

#include "cast/subtitles_plan.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "utils/media_duration.h"
#include "utils/subtitle_sources.h"
#include "utils/subtitles.h"

namespace velza::cast {

namespace {

Error subtitles_error(const std::string& where, const Error& cause) {
    return Error("subtitles error: " + where + ": " + cause.message());
}

std::string describe(const utils::EmbeddedTrack& t) {
    std::string s = "track " + std::to_string(t.number) + " (" + t.codec;
    if (!t.language.empty()) {
        s += ", " + t.language;
    }
    if (!t.title.empty()) {
        s += ", \"" + t.title + "\"";
    }
    return s + ")";
}

Status ensure_dir(SubtitlesPlan& p) {
    if (p.dir) {
        return {};
    }
    auto dir = utils::PrivateDir::make("subs");
    if (!dir) {
        return std::unexpected(dir.error());
    }
    p.dir = std::move(*dir);
    return {};
}

// Serves `srt` under `name`, or draws it into the video from a private file.
Status use_text(SubtitlesPlan& p, const std::string& name, std::string srt, bool burn) {
    if (burn) {
        if (auto st = ensure_dir(p); !st) {
            return std::unexpected(subtitles_error(name, st.error()));
        }
        auto file = p.dir->write("burn.srt", srt);
        if (!file) {
            return std::unexpected(subtitles_error(name, file.error()));
        }
        // The filter graph has its own quoting; a path of plain characters needs none.
        if (!utils::filter_safe_path(*file)) {
            return std::unexpected(subtitles_error(
                name, Error("the temporary folder " + p.dir->path() +
                            " has characters ffmpeg's filters would misread (set TMPDIR)")));
        }
        p.burn_in = utils::BurnIn{.subtitles_file = *file};
        p.feed = httphandlers::SubtitlesFeed::from_text(std::move(srt));
        return {};
    }
    p.name = name;
    p.feed = httphandlers::SubtitlesFeed::from_text(std::move(srt));
    return {};
}

// The rest of a long text track, taken out while the cast plays: served (and drawn, from the
// next start of ffmpeg on: every seek is one) once complete.
void take_out_the_rest(SubtitlesPlan& p, const std::string& media, const utils::EmbeddedTrack& t) {
    auto length = utils::media_duration(media);
    if (length && *length <= std::chrono::duration_cast<std::chrono::seconds>(kFirstTrackMinutes)) {
        return;
    }
    std::thread([media, t, feed = p.feed, dir = p.dir, cancelled = p.cancelled,
                 burn = p.burn_in.has_value()] {
        auto all = utils::extract_text_track(media, t, std::nullopt, cancelled.get());
        if (!all || cancelled->load()) {
            return;
        }
        if (burn && dir) {
            // Written aside and renamed, so that an ffmpeg starting meanwhile reads one whole.
            if (auto next = dir->write("burn.srt.next", *all)) {
                (void)std::rename(next->c_str(), dir->file("burn.srt").c_str());
            }
        }
        feed->replace(std::move(*all));
    }).detach();
}

Status use_track(SubtitlesPlan& p, const std::string& media, const utils::EmbeddedTrack& t,
                 bool burn, bool video) {
    if (!t.text()) {
        if (!video) {
            return std::unexpected(subtitles_error(
                media, Error(describe(t) + " is a picture track, and the media is no video")));
        }
        // Pictures cannot be made text: they are drawn into the video or not shown at all.
        p.burn_in = utils::BurnIn{.picture_stream = t.stream_index};
        p.notes.push_back("subtitles: " + describe(t) + " of " + media +
                          ", a picture track: drawn into the video");
        return {};
    }
    auto first = utils::extract_text_track(media, t, kFirstTrackMinutes, p.cancelled.get());
    if (!first) {
        return std::unexpected(subtitles_error(media, first.error()));
    }
    const std::string name = media + ".track" + std::to_string(t.number) + ".srt";
    if (auto st = use_text(p, name, std::move(*first), burn); !st) {
        return st;
    }
    p.notes.push_back("subtitles: " + describe(t) + " of " + media +
                      (burn ? ", drawn into the video" : ""));
    take_out_the_rest(p, media, t);
    return {};
}

// What converted subtitles are served as: renderers look for SRT by the name (Samsung's
// CaptionInfo and the DIDL's subtitles only come with "srt" in the URL).
std::string srt_name(const std::string& path) {
    const auto format = utils::subtitles_format_of(path);
    if (!format || *format == utils::SubtitlesFormat::Srt) {
        return path;
    }
    return path.substr(0, path.find_last_of('.')) + ".srt";
}

// A file: loaded and converted now; `named` decides whether a fault fails the cast.
Status use_file(SubtitlesPlan& p, const std::string& path, const std::string& language,
                const SubtitlesChoice& c, bool burn) {
    auto srt = utils::load_subtitles(path, c.encoding);
    if (!srt) {
        return std::unexpected(srt.error());
    }
    if (auto st = use_text(p, srt_name(path), std::move(*srt), burn); !st) {
        return st;
    }
    p.notes.push_back("subtitles: " + path + (language.empty() ? "" : " (" + language + ")") +
                      (burn ? ", drawn into the video" : ""));
    return {};
}

}  // namespace

SubtitlesPlan::~SubtitlesPlan() {
    if (cancelled) {
        cancelled->store(true);
    }
}

Result<SubtitlesPlan> plan_subtitles(const CastRequest& request, const std::string& media_path,
                                     bool video) {
    const SubtitlesChoice& c = request.subtitles_choice;
    SubtitlesPlan p;
    p.cancelled = std::make_shared<std::atomic<bool>>(false);
    const bool burn = c.burn_in && video;
    if (c.burn_in && !video) {
        p.notes.push_back("subtitles: not drawn in: the media is no video");
    }

    if (!c.track.empty()) {
        if (media_path.empty()) {
            return std::unexpected(
                Error("subtitles error: tracks are read from local media files only"));
        }
        auto tracks = utils::probe_subtitle_tracks(media_path);
        if (!tracks) {
            return std::unexpected(subtitles_error(media_path, tracks.error()));
        }
        auto t = utils::select_track(*tracks, c.track, media_path);
        if (!t) {
            return std::unexpected(Error("subtitles error: " + t.error().message()));
        }
        if (auto st = use_track(p, media_path, *t, burn, video); !st) {
            return std::unexpected(st.error());
        }
        return p;
    }

    if (!request.subtitles.empty() && c.named) {
        if (auto st = use_file(p, request.subtitles, "", c, burn); !st) {
            return std::unexpected(st.error());
        }
        return p;
    }

    if (c.find && !media_path.empty()) {
        const auto found = utils::find_external_subtitles(media_path);
        if (auto pick = utils::pick_external_subtitles(found, c.languages)) {
            // Found, not chosen: a file that cannot be used is told, and the cast goes on.
            if (auto st = use_file(p, pick->path, pick->language, c, burn); !st) {
                SubtitlesPlan none;
                none.notes.push_back(st.error().message());
                return none;
            }
            return p;
        }
        // Nothing beside the media: a text track in a preferred language, if it has one.
        if (!c.languages.empty()) {
            if (auto tracks = utils::probe_subtitle_tracks(media_path)) {
                if (auto t = utils::preferred_track(*tracks, c.languages)) {
                    if (auto st = use_track(p, media_path, *t, burn, video); !st) {
                        SubtitlesPlan none;
                        none.notes.push_back(st.error().message());
                        return none;
                    }
                    return p;
                }
            }
        }
    }

    if (request.subtitles.empty() || (burn && !is_plain_file(request.subtitles))) {
        if (burn) {
            p.notes.push_back("subtitles: none found to draw into the video");
        }
        return p;
    }
    if (is_plain_file(request.subtitles)) {
        if (auto st = use_file(p, request.subtitles, "", c, burn); !st) {
            SubtitlesPlan none;
            none.notes.push_back(st.error().message());
            return none;
        }
        return p;
    }
    // Not there (yet): announced all the same, and served, converted, once it appears. A link
    // standing there is refused by the route.
    p.name = request.subtitles;
    p.feed = httphandlers::SubtitlesFeed::from_file(resolve_folder(request.subtitles), c.encoding);
    return p;
}

}  // namespace velza::cast
