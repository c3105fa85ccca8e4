// Terminal casting start-up: from the checked options to a cast session that serves the media,
// and the status display, which then owns the main thread until the process ends.

#include "cmd/velza/cast.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/signals.h"
#include "cast/queue.h"
#include "cast/request.h"
#include "cast/session.h"
#include "cmd/velza/flags.h"
#include "internal/interactive/terminal_view.h"
#include "soapcalls/sink_protocols.h"
#include "utils/private_files.h"
#include "utils/subtitle_sources.h"

namespace velza::cmd {

void run_terminal_cast(const FlagResults& res, Options& opts) {
    ignore_sigpipe();

    cast::SubtitlesChoice choice{
        .named = !opts.subtitles_file.empty() && !opts.subtitles_found,
        .find = opts.subtitles_found,
        .encoding = opts.subtitles_encoding,
        .track = opts.subtitles_track,
        .languages = utils::preferred_languages(opts.subtitles_languages),
        .burn_in = opts.burn_subtitles,
    };

    cast::CastRequest request{
        .media = opts.media_file.empty() && !opts.media_url.empty()
                     ? cast::MediaSource(cast::RemoteUrl{opts.media_url})
                     : cast::MediaSource(cast::LocalFile{absolute_path(opts.media_file)}),
        .subtitles = opts.subtitles_file.empty() ? std::string()
                     // Named with -s, a link is what the user chose: followed now, once.
                     : opts.subtitles_found ? absolute_path(opts.subtitles_file)
                                            : resolve_existing(opts.subtitles_file),
        .transcode = opts.transcode,
        .renderer = {.description_url = res.renderer_url, .services = std::nullopt},
        .subtitles_choice = choice,
    };
    std::vector<cast::CastRequest> items;
    items.push_back(std::move(request));
    // The files after the options follow in turn, each with the subtitles beside it.
    for (const auto& next : opts.queue) {
        items.push_back(cast::CastRequest{
            .media = cast::MediaSource(cast::LocalFile{absolute_path(next)}),
            .subtitles = absolute_path(default_subtitles(next)),
            .transcode = opts.transcode,
            .renderer = {.description_url = res.renderer_url, .services = std::nullopt},
            // The further files have their own subtitles beside them, and no track is named.
            .subtitles_choice = {.find = true,
                                 .encoding = choice.encoding,
                                 .languages = choice.languages,
                                 .burn_in = choice.burn_in},
        });
    }
    auto queue = cast::CastQueue::prepare(std::move(items));
    exit_on_error(queue);
    if ((*queue)->size() > 1) {
        (*queue)->set_slide_time(slide_time_of(opts));
    }
    // What the subtitles are, or why found ones are not used, before the screen takes over.
    for (const auto& note : (*queue)->current()->subtitles_notes()) {
        std::fprintf(stderr, "%s\n", note.c_str());
    }
    std::fflush(stderr);
    // Before the screen takes the terminal over, so the line stays readable above it (and in a
    // log) once the cast is over; the screen shows it as a note as well.
    if (const auto& plan = (*queue)->current()->plan(); !plan.unlisted_type.empty()) {
        std::fprintf(
            stderr, "%s\n",
            interactive::unlisted_type_line(plan.unlisted_type, plan.transcodable).c_str());
        std::fflush(stderr);
    }
    if (const auto& plan = (*queue)->current()->plan(); !plan.transcode_reason.empty()) {
        std::fprintf(stderr, "%s\n", plan.transcode_reason.c_str());
        std::fflush(stderr);
    }
    auto screen = interactive::make_terminal_view();
    exit_on_error(screen);
    // The renderer is asked to play only once the server listens and the screen shows.
    exit_on_error((*queue)->serve(*screen));
    (*screen)->play_and_run_event_loop(*queue);
    // Reached only if the display gave up the main thread without ending the process.
    utils::remove_private_dirs();
    std::_Exit(0);
}

}  // namespace velza::cmd
