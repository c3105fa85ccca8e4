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
#include "httphandlers/httphandlers.h"
#include "internal/interactive/interactive.h"
#include "soapcalls/description.h"
#include "soapcalls/tvpayload.h"
#include "utils/dlnatools.h"
#include "utils/iptools.h"
#include "utils/random.h"
#include "utils/urlencoder.h"
#include "utils/urlstreamer.h"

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
    auto a = utils::StreamURL(url);
    check(a);
    std::shared_ptr<ByteStream> served = std::move(*a);
    auto b = utils::StreamURL(url);
    check(b);
    auto type = utils::GetMimeDetailsFromStream(**b);
    check(type);

    PreparedMedia m{.value = served, .name = url, .type = *type, .seekable = false};
    if (type->find("image") != std::string::npos) {
        // Renderers fetch an image more than once; a one-shot stream would answer the second
        // fetch with nothing, so the image is held whole.
        auto bytes = read_all(*served);
        served->close();
        check(bytes);
        m.value = httphandlers::MediaBytes(bytes->begin(), bytes->end());
    }
    return m;
}

PreparedMedia media_from_file(const std::string& v, bool transcode) {
    std::string abs = absolute_path(v);
    auto file = open_for_reading(abs);
    check(file);
    auto type = utils::GetMimeDetailsFromFile(**file);
    check(type);
    return PreparedMedia{.value = abs, .name = abs, .type = *type, .seekable = !transcode};
}

}  // namespace

void run_terminal_cast(const FlagResults& res, Options& opts) {
    ignore_sigpipe();

    PreparedMedia media = opts.v.empty() && !opts.u.empty() ? media_from_url(opts.u)
                                                            : media_from_file(opts.v, opts.tc);
    // The subtitles file need not exist: it is announced anyway, and served when it appears.
    std::string subs = absolute_path(opts.s);

    auto dmr = soapcalls::DMRextractor(res.dmrURL);
    check(dmr);
    auto listen = utils::URLtoListenIPandPort(res.dmrURL);
    check(listen);
    auto peers = utils::RendererPeers(res.dmrURL);
    check(peers);
    auto screen = interactive::InitTerminalNewScreen();
    check(screen);
    auto callback = utils::RandomString();
    check(callback);

    std::string base = "http://" + *listen + "/";
    auto tv = soapcalls::NewTVPayload();
    tv->ControlURL = dmr->AvtransportControlURL;
    tv->EventURL = dmr->AvtransportEventSubURL;
    tv->RenderingControlURL = dmr->RenderingControlURL;
    tv->CallbackURL = base + *callback;
    tv->MediaURL = base + utils::ConvertFilename(media.name);
    tv->SubtitlesURL = base + utils::ConvertFilename(subs);
    tv->MediaType = media.type;
    tv->Transcode = opts.tc;
    tv->Seekable = media.seekable;

    auto server = httphandlers::NewServer(*listen, std::move(*peers));

    // The renderer must never ask for the media before the server listens: the first request
    // to it waits for this signal. A server that cannot start ends the process from its own
    // thread, through the same fatal path.
    auto started = std::make_shared<StartSignal>();
    std::shared_ptr<interactive::NewScreen> display = *screen;
    std::thread([server, started, value = std::move(media.value), subs, tv, display]() mutable {
        if (auto st = server->StartServer(*started, std::move(value), subs, tv, display); !st) {
            fatal_once(st.error());
        }
    }).detach();
    if (auto st = started->wait(); !st) {
        fatal_once(st.error());
    }

    display->InterInit(tv);
    // Reached only if the display gave up the main thread without ending the process.
    std::_Exit(0);
}

}  // namespace velza::cmd
