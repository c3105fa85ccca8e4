// Terminal casting start-up: from the checked options to a listening media server and the
// status display, which then owns the main thread until the process ends.

#include "cmd/velza/cast.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/signals.h"
#include "base/stream.h"
#include "base/sync.h"
#include "base/text.h"
#include "httphandlers/media_server.h"
#include "internal/interactive/terminal_view.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "utils/dlna.h"
#include "utils/ip_tools.h"
#include "utils/random.h"
#include "utils/url_encoder.h"
#include "utils/url_streamer.h"

namespace velza::cmd {
namespace {

// "open <path>: no such file or directory", the common form of the message.
Result<std::unique_ptr<ByteStream>> open_for_reading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("open " + path + ": " + errno_reason(errno));
    }
    return fd_stream(fd);
}

// A server that cannot start is reported by its own thread and, through the failed start
// signal, by the main thread as well: only the first report prints and ends the process; the
// other waits for the end.
void fatal_once(const Error& err) {
    static std::once_flag once;
    std::call_once(once, [&] { fatal(err); });
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

struct PreparedMedia {
    httphandlers::MediaValue value;
    std::string name;  // what the media URL is named after
    std::string type;
    bool seekable = false;
};

// A media URL is opened twice: once to learn its type from its first bytes, once to serve it,
// because the first bytes cannot be put back into a live stream.
PreparedMedia media_from_url(const std::string& url) {
    auto a = utils::open_url_stream(url);
    exit_on_error(a);
    std::shared_ptr<ByteStream> served = std::move(*a);
    auto b = utils::open_url_stream(url);
    exit_on_error(b);
    auto type = utils::mime_type_of_stream(**b);
    exit_on_error(type);

    PreparedMedia m{.value = served, .name = url, .type = *type, .seekable = false};
    if (type->find("image") != std::string::npos) {
        // Renderers fetch an image more than once; a one-shot stream would answer the second
        // fetch with nothing, so the image is held whole.
        auto bytes = read_all(*served);
        served->close();
        exit_on_error(bytes);
        m.value = httphandlers::MediaBytes(bytes->begin(), bytes->end());
    }
    return m;
}

PreparedMedia media_from_file(const std::string& v, bool transcode) {
    std::string abs = absolute_path(v);
    auto file = open_for_reading(abs);
    exit_on_error(file);
    auto type = utils::mime_type_of_file(**file);
    exit_on_error(type);
    return PreparedMedia{.value = abs, .name = abs, .type = *type, .seekable = !transcode};
}

}  // namespace

void run_terminal_cast(const FlagResults& res, Options& opts) {
    ignore_sigpipe();

    PreparedMedia media = opts.media_file.empty() && !opts.media_url.empty()
                              ? media_from_url(opts.media_url)
                              : media_from_file(opts.media_file, opts.transcode);
    // The subtitles file need not exist: it is announced anyway, and served when it appears.
    std::string subs = absolute_path(opts.subtitles_file);

    auto dmr = soapcalls::fetch_renderer_services(res.renderer_url);
    exit_on_error(dmr);
    auto listen = utils::listen_address_for(res.renderer_url);
    exit_on_error(listen);
    auto peers = utils::renderer_peers(res.renderer_url);
    exit_on_error(peers);
    auto screen = interactive::make_terminal_view();
    exit_on_error(screen);
    auto callback = utils::random_string();
    exit_on_error(callback);

    std::string base = "http://" + *listen + "/";
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = dmr->av_transport_control_url;
    record->av_transport_event_url = dmr->av_transport_event_url;
    record->rendering_control_url = dmr->rendering_control_url;
    record->callback_url = base + *callback;
    record->media_url = base + utils::url_path_escape(media.name);
    record->subtitles_url = base + utils::url_path_escape(subs);
    record->media_type = media.type;
    record->transcode = opts.transcode;
    record->seekable = media.seekable;

    auto server = httphandlers::make_media_server(*listen, std::move(*peers));

    // The renderer must never ask for the media before the server listens: the first request
    // to it waits for this signal. A server that cannot start ends the process from its own
    // thread, through the same fatal path.
    auto started = std::make_shared<StartSignal>();
    std::shared_ptr<interactive::TerminalView> display = *screen;
    std::thread([server, started, value = std::move(media.value), subs, record, display]() mutable {
        if (auto st = server->serve(*started, std::move(value), subs, record, display); !st) {
            fatal_once(st.error());
        }
    }).detach();
    if (auto st = started->wait(); !st) {
        fatal_once(st.error());
    }

    display->play_and_run_event_loop(record);
    // Reached only if the display gave up the main thread without ending the process.
    std::_Exit(0);
}

}  // namespace velza::cmd
