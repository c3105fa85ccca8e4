// The media server of one cast: its three routes, the DLNA content responses for each kind of
// media value, the event callback route and the stop that ends it all at once.

#include "httphandlers/httphandlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "base/fs.h"
#include "base/html.h"
#include "base/url.h"
#include "httphandlers/serve_content.h"
#include "utils/dlnatools.h"
#include "utils/iptools.h"

namespace velza::httphandlers {

namespace {

// The one-shot stream value shared by every request on its route. One request reads it at a
// time; once a plain copy has finished with it, it is closed and later requests find it ended.
class SharedStream : public std::enable_shared_from_this<SharedStream> {
  public:
    explicit SharedStream(std::shared_ptr<ByteStream> src) : src_(std::move(src)) {}

    // A reader that holds the stream for one request; nullptr when another request holds it or
    // the stream is over. The hold ends when the reader is destroyed.
    std::shared_ptr<ByteStream> try_take() {
        std::lock_guard lk(mu_);
        if (busy_ || ended_ || !src_) {
            return nullptr;
        }
        busy_ = true;
        return std::make_shared<Reader>(shared_from_this(), /*held=*/true);
    }

    // A reader that waits for its turn on its first read (the transcoder's feeder reads on a
    // thread of its own, so nobody's request waits for it).
    std::shared_ptr<ByteStream> queued_reader() {
        return std::make_shared<Reader>(shared_from_this(), /*held=*/false);
    }

    // Ends the stream for good (a finished plain copy, or the server's stop).
    void end() {
        std::shared_ptr<ByteStream> src;
        {
            std::lock_guard lk(mu_);
            ended_ = true;
            src = src_;
            cv_.notify_all();
        }
        if (src) {
            src->close();
        }
    }

  private:
    class Reader : public ByteStream {
      public:
        Reader(std::shared_ptr<SharedStream> owner, bool held)
            : owner_(std::move(owner)), held_(held) {}
        ~Reader() override {
            if (held_) {
                std::lock_guard lk(owner_->mu_);
                owner_->busy_ = false;
                owner_->cv_.notify_all();
            }
        }
        Result<std::size_t> read(char* buf, std::size_t len) override {
            if (!held_) {
                std::unique_lock lk(owner_->mu_);
                owner_->cv_.wait(lk, [&] { return !owner_->busy_ || owner_->ended_ || closed_; });
                if (owner_->ended_ || closed_) {
                    return std::size_t{0};
                }
                owner_->busy_ = true;
                held_ = true;
            }
            if (closed_) {
                return std::size_t{0};
            }
            return owner_->src_->read(buf, len);
        }
        // Closing one reader ends the underlying source: it is how a stop wakes a blocked read.
        void close() override {
            {
                std::lock_guard lk(owner_->mu_);
                closed_ = true;
                owner_->cv_.notify_all();
            }
            owner_->end();
        }

      private:
        std::shared_ptr<SharedStream> owner_;
        bool held_;
        std::atomic<bool> closed_{false};
    };

    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<ByteStream> src_;
    bool busy_ = false;
    bool ended_ = false;
};

// A local file opened for one request.
struct osFileType {
    ModTime time;
    int file = -1;  // owned
    std::string path;
    std::uint64_t size = 0;
    ~osFileType() {
        if (file >= 0) {
            ::close(file);
        }
    }
};

// The route's value as the handlers hold it.
struct RouteValue {
    std::variant<std::monostate, std::string, std::shared_ptr<const MediaBytes>,
                 std::shared_ptr<SharedStream>>
        v;
    // A path value opened without following any symbolic link (the subtitles route).
    bool no_symlinks = false;
};

void not_found(Response& w) {
    w.error(404, "404 page not found");
}

std::string name_of(const Request& r) {
    std::string_view p = r.path;
    while (!p.empty() && p.front() == '/') {
        p.remove_prefix(1);
    }
    return std::string(p);
}

bool transcoded(bool transcode, const Request& r, const std::string& mediaType) {
    return transcode && r.method == "GET" && mediaType.find("video") != std::string::npos;
}

// The content-features step; false when the answer is complete (404).
bool content_features(const Request& r, Response& w, const std::string& mediaType,
                      const std::string& seek, bool transcode, bool print_error) {
    if (r.header("getcontentFeatures.dlna.org").value_or("") != "1") {
        return true;
    }
    auto cf = utils::BuildContentFeatures(mediaType, seek, transcode);
    if (!cf) {
        if (print_error) {
            std::printf("%s\n", cf.error().message().c_str());
            std::fflush(stdout);
        }
        not_found(w);
        return false;
    }
    w.set("contentFeatures.dlna.org", *cf);
    return true;
}

// Hands the answer to a transcoder; its output becomes the body as it comes. A transcoder that
// cannot start leaves a 200 with an empty body.
void serve_transcoded(Response& w, const utils::TranscodeInput& input,
                      const std::shared_ptr<utils::Transcoder>& ff) {
    w.status = 200;
    auto run = utils::StartTranscode(input, *ff);
    if (!run) {
        return;
    }
    std::shared_ptr<utils::TranscodeRun> sp(std::move(*run));
    w.body_stream(sp, [sp] { (void)sp->finish(); });
}

// Where a transcoded answer starts: the "start" query argument in whole seconds, which a seek in
// a transcoded cast puts on the media URL it hands the renderer. Anything else starts at 0.
std::chrono::seconds transcode_start(const Request& r) {
    for (const auto& [name, value] : r.args) {
        if (name != "start") {
            continue;
        }
        long long n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Ten thousand hours: past any media, and far from overflowing anything downstream.
        if (ec == std::errc() && end == value.data() + value.size() && n > 0 && n <= 36'000'000) {
            return std::chrono::seconds(n);
        }
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(0);
}

void serveContentCustomType(const Request& r, Response& w, const std::string& mediaType,
                            bool transcode, bool seekable,
                            const std::shared_ptr<utils::Transcoder>& ff, osFileType& f) {
    if (!content_features(r, w, mediaType, seekable ? "01" : "00", transcode, false)) {
        return;
    }
    if (transcoded(transcode, r, mediaType)) {
        utils::TranscodeInput in;
        if (!f.path.empty()) {
            in.value = f.path;
            in.start = transcode_start(r);
        } else {
            in.value = std::shared_ptr<ByteStream>(fd_stream(f.file));
            f.file = -1;
        }
        serve_transcoded(w, in, ff);
        return;
    }
    if (r.method == "GET") {
        const int fd = f.file;
        f.file = -1;
        ServeContentFile(r, w, name_of(r), f.time, fd, f.size);
        return;
    }
    if (r.method == "HEAD") {
        const off_t size = ::lseek(f.file, 0, SEEK_END);
        if (size < 0 || ::lseek(f.file, 0, SEEK_SET) < 0) {
            w.error(500, "cant get file size");
            return;
        }
        if (f.time && f.time->time_since_epoch().count() != 0) {
            w.set("Last-Modified", HttpDate(*f.time));
        }
        w.status = 200;
        w.body_head(static_cast<std::uint64_t>(size));
        return;
    }
    w.status = 200;
}

void serveContentBytes(const Request& r, Response& w, const std::string& mediaType,
                       const std::shared_ptr<const MediaBytes>& buf) {
    if (!content_features(r, w, mediaType, "01", false, false)) {
        return;
    }
    ServeContentMemory(r, w, name_of(r), std::chrono::system_clock::now(), buf, buf->data(),
                       buf->size());
}

void serveContentReadClose(const Request& r, Response& w, const std::string& mediaType,
                           bool transcode, const std::shared_ptr<SharedStream>& s,
                           const std::shared_ptr<utils::Transcoder>& ff) {
    if (!content_features(r, w, mediaType, "00", transcode, true)) {
        return;
    }
    if (transcoded(transcode, r, mediaType)) {
        serve_transcoded(w, utils::TranscodeInput{s->queued_reader()}, ff);
        return;
    }
    w.status = 200;
    if (r.method == "GET") {
        auto reader = s->try_take();
        if (!reader) {
            return;  // read by an earlier request: nothing is left
        }
        std::weak_ptr<SharedStream> weak = s;
        w.body_stream(reader, [weak] {
            if (auto owner = weak.lock()) {
                owner->end();
            }
        });
        return;
    }
    if (r.method == "HEAD") {
        w.body_none();
    }
}

void serveContent(const Request& r, Response& w, const soapcalls::TVPayload* tv,
                  const RouteValue& value, const std::shared_ptr<utils::Transcoder>& ff,
                  osFileType* file) {
    w.set("transferMode.dlna.org", "Interactive");
    std::string mediaType;
    bool transcode = false;
    bool seekable = false;
    if (tv) {
        mediaType = tv->MediaType;
        transcode = tv->Transcode;
        seekable = tv->Seekable;
        w.set("transferMode.dlna.org", "Streaming");
        w.set("realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*");
        w.set("Content-Type", mediaType);
    }
    if (file) {
        serveContentCustomType(r, w, mediaType, transcode, seekable, ff, *file);
    } else if (auto* b = std::get_if<std::shared_ptr<const MediaBytes>>(&value.v)) {
        serveContentBytes(r, w, mediaType, *b);
    } else if (auto* s = std::get_if<std::shared_ptr<SharedStream>>(&value.v)) {
        serveContentReadClose(r, w, mediaType, transcode, *s, ff);
    } else {
        not_found(w);
    }
}

RouteValue route_value(MediaValue media) {
    RouteValue rv;
    if (auto* p = std::get_if<std::string>(&media)) {
        rv.v = std::move(*p);
    } else if (auto* b = std::get_if<MediaBytes>(&media)) {
        rv.v = std::make_shared<const MediaBytes>(std::move(*b));
    } else if (auto* s = std::get_if<std::shared_ptr<ByteStream>>(&media); s && *s) {
        rv.v = std::make_shared<SharedStream>(std::move(*s));
    }
    return rv;
}

Handler media_handler(std::shared_ptr<soapcalls::TVPayload> tv,
                      std::shared_ptr<const RouteValue> value,
                      std::shared_ptr<utils::Transcoder> ff) {
    return [tv = std::move(tv), value = std::move(value), ff = std::move(ff)](const Request& r,
                                                                              Response& w) {
        if (auto* path = std::get_if<std::string>(&value->v)) {
            osFileType f;
            f.path = *path;
            // Non-blocking, so that a path naming a pipe cannot hang the request; only regular
            // files are served, and on those the flag changes nothing.
            if (value->no_symlinks) {
                auto fd = open_no_symlinks(*path, O_RDONLY | O_NONBLOCK);
                f.file = fd ? *fd : -1;
            } else {
                f.file = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            }
            if (f.file < 0) {
                not_found(w);
                return;
            }
            struct stat st {};
            if (::fstat(f.file, &st) != 0 || !S_ISREG(st.st_mode)) {
                not_found(w);
                return;
            }
            f.time = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            f.size = static_cast<std::uint64_t>(st.st_size);
            serveContent(r, w, tv.get(), *value, ff, &f);
            return;
        }
        serveContent(r, w, tv.get(), *value, ff, nullptr);
    };
}

}  // namespace

// ---- HTTPserver ----

HTTPserver::HTTPserver(std::string addr, AllowedPeers allowed)
    : addr_(std::move(addr)),
      allowed_(std::make_shared<const AllowedPeers>(std::move(allowed))),
      mux_(std::make_shared<Mux>()),
      ffmpeg_(std::make_shared<utils::Transcoder>()) {
    auto mux = mux_;
    http_ = std::make_shared<HttpServer>(
        addr_, [mux](const Request& r, Response& w) { mux->ServeHTTP(r, w); });
}

HTTPserver::~HTTPserver() {
    StopServer();
}

std::shared_ptr<HTTPserver> NewServer(const std::string& addr, AllowedPeers allowed) {
    return std::make_shared<HTTPserver>(addr, std::move(allowed));
}

std::shared_ptr<HTTPserver> NewServer(const std::string& addr) {
    return NewServer(addr, utils::LocalAddresses());
}

namespace {

bool peer_allowed(const AllowedPeers& list, const Request& r) {
    return !r.peer.empty() && std::find(list.begin(), list.end(), r.peer) != list.end();
}

}  // namespace

bool HTTPserver::allowed(const Request& r) const {
    return peer_allowed(*allowed_, r);
}

Handler HTTPserver::serveMediaHandler(std::shared_ptr<soapcalls::TVPayload> tv, MediaValue media) {
    RouteValue rv = route_value(std::move(media));
    if (auto* path = std::get_if<std::string>(&rv.v); path && !tv) {
        // The subtitles file need not exist yet, and it often lives in a folder others can write
        // to: the path is resolved now, as the user meant it, and a link planted there later
        // (to /etc/shadow, say) is not followed.
        *path = resolve_existing(*path);
        rv.no_symlinks = true;
    }
    auto value = std::make_shared<const RouteValue>(std::move(rv));
    if (auto* s = std::get_if<std::shared_ptr<SharedStream>>(&value->v)) {
        std::weak_ptr<SharedStream> weak = *s;
        std::lock_guard lk(streams_mu_);
        stream_enders_.push_back([weak] {
            if (auto live = weak.lock()) {
                live->end();
            }
        });
    }
    return media_handler(std::move(tv), std::move(value), ffmpeg_);
}

Handler HTTPserver::callbackHandler(std::shared_ptr<soapcalls::TVPayload> tv,
                                    std::shared_ptr<Screen> screen) {
    return [tv = std::move(tv), screen = std::move(screen)](const Request& r, Response& w) {
        // An oversized notification is refused whole: nothing of it may change the state.
        if (r.body_too_large || !tv) {
            not_found(w);
            return;
        }
        auto sid = r.header("SID");
        if (!sid || sid->empty()) {
            not_found(w);
            return;
        }
        std::string uuid = *sid;
        if (uuid.size() > 4 && uuid.starts_with("uuid:")) {
            uuid.erase(0, 5);
        }
        auto parsed = soapcalls::EventNotifyParser(html_unescape(r.body));
        if (!parsed) {
            not_found(w);
            return;
        }
        const auto& [actions, state] = *parsed;
        auto stop = tv->GetProcessStop(uuid);
        if (!stop) {
            not_found(w);
            return;
        }
        if (!*stop && state == "STOPPED") {
            // The renderer's report of its state before our media: not the end of the cast.
            tv->SetProcessStopTrue(uuid);
            w.set("Content-Type", "text/plain; charset=utf-8");
            w.body_bytes("OK\n");
            return;
        }
        if (!tv->UpdateMRstate(actions, state, uuid)) {
            not_found(w);
            return;
        }
        if (state == "PLAYING") {
            if (screen) {
                screen->EmitMsg("Playing");
            }
            tv->SetProcessStopTrue(uuid);
        } else if (state == "STOPPED") {
            if (screen) {
                screen->EmitMsg("Stopped");
            }
            (void)tv->UnsubscribeSoapCall(uuid);
            if (screen) {
                screen->Fini();
            }
        } else if (state == "PAUSED_PLAYBACK") {
            if (screen) {
                screen->EmitMsg("Paused");
            }
        }
        w.status = 200;
    };
}

Status HTTPserver::StartServer(StartSignal& serverStarted, MediaValue media, std::string subtitles,
                               std::shared_ptr<soapcalls::TVPayload> tvpayload,
                               std::shared_ptr<Screen> screen) {
    auto failed = [&](Error err) -> Status {
        serverStarted.fail(err);
        return std::unexpected(std::move(err));
    };
    if (!tvpayload) {
        return failed(Error("failed to parse MediaURL: no cast record"));
    }
    auto mediaURL = parse_url(tvpayload->MediaURL);
    if (!mediaURL) {
        return failed(wrap("failed to parse MediaURL", mediaURL.error()));
    }
    auto subsURL = parse_url(tvpayload->SubtitlesURL);
    if (!subsURL) {
        return failed(wrap("failed to parse SubtitlesURL", subsURL.error()));
    }
    auto callbackURL = parse_url(tvpayload->CallbackURL);
    if (!callbackURL) {
        return failed(wrap("failed to parse CallbackURL", callbackURL.error()));
    }
    // Anyone else on the network could otherwise take the cast from the renderer: a GET ends the
    // running transcoder, the first GET uses up a one-shot stream, and a NOTIFY that copies the
    // SID changes the state. The peer is checked first, so a refused request changes nothing.
    auto only_allowed = [list = allowed_](Handler h) -> Handler {
        return [list, h = std::move(h)](const Request& r, Response& w) {
            if (!peer_allowed(*list, r)) {
                w.error(403, "403 forbidden");
                return;
            }
            h(r, w);
        };
    };
    mux_->Handle(mediaURL->path, only_allowed(serveMediaHandler(tvpayload, std::move(media))));
    mux_->Handle(subsURL->path, only_allowed(serveMediaHandler(nullptr, std::move(subtitles))));
    mux_->Handle(callbackURL->path, only_allowed(callbackHandler(tvpayload, std::move(screen))));
    if (auto st = http_->Listen(); !st) {
        return failed(wrap("server listen error", st.error()));
    }
    serverStarted.send();
    http_->Wait();
    return {};
}

void HTTPserver::StopServer() {
    ffmpeg_->Shutdown();
    std::vector<std::function<void()>> enders;
    {
        std::lock_guard lk(streams_mu_);
        enders = stream_enders_;
    }
    http_->Close();
    // A transcoder's feeder may still wait on the stream value; ending it lets the feeder go.
    for (auto& end : enders) {
        end();
    }
}

int HTTPserver::Port() const {
    return http_->port();
}

}  // namespace velza::httphandlers
