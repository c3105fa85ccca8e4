// The media server of one cast: its three routes, the DLNA content responses for each kind of
// media value, the event callback route and the stop that ends it all at once.

#include "httphandlers/media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "base/fs.h"
#include "base/html.h"
#include "base/text.h"
#include "base/url.h"
#include "devices/renderer_profiles.h"
#include "httphandlers/serve_content.h"
#include "soapcalls/subscriptions.h"
#include "utils/dlna.h"
#include "utils/ip_tools.h"
#include "utils/url_streamer.h"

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
struct OpenMediaFile {
    ModTime time;
    int file = -1;  // owned
    std::string path;
    std::uint64_t size = 0;
    ~OpenMediaFile() {
        if (file >= 0) {
            ::close(file);
        }
    }
};

// The route's value as the handlers hold it.
struct RouteValue {
    std::variant<std::monostate, std::string, std::shared_ptr<const MediaBytes>,
                 std::shared_ptr<SharedStream>, RemoteMedia>
        v;
    // A transcoded URL cast that answers ranges: where its ffmpeg reads the source.
    std::string relay_url;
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

// A video in a transcoded cast; or any media whose cast configured the transcoder (an audio
// file the renderer takes only once converted).
bool transcoded(bool transcode, const Request& r, const std::string& media_type,
                const std::shared_ptr<utils::Transcoder>& transcoder) {
    return transcode && r.method == "GET" &&
           (media_type.find("video") != std::string::npos ||
            (transcoder && transcoder->configured()));
}

// The content-features step; false when the answer is complete (404).
// `parts`: the DLNA parameters of the offer the renderer was sent, which the header repeats.
bool content_features(const Request& r, Response& w, const std::string& media_type,
                      const std::string& seek, bool transcode, bool print_error,
                      utils::FeatureParts parts = {}) {
    if (r.header("getcontentFeatures.dlna.org").value_or("") != "1") {
        return true;
    }
    auto cf = utils::build_content_features(media_type, seek, transcode, parts);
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

// What the cast's record tells the answers about its media beyond its type.
struct MediaTraits {
    bool transcode = false;
    bool seekable = false;
    soapcalls::DidlStyle offered{};  // which seeks the media offers
    std::optional<std::chrono::seconds> duration{};
    bool chunked = true;  // a body of unknown length goes out chunked (to an HTTP/1.1 request)
    utils::FeatureParts parts{};  // DLNA.ORG_PN and DLNA.ORG_FLAGS as the offer had them
};

// A body of unknown length: chunked, or ended by the end of the connection for a renderer whose
// profile says it cannot take chunks.
void stream_body(Response& w, const MediaTraits& traits, std::shared_ptr<ByteStream> stream,
                 std::function<void()> done) {
    if (traits.chunked) {
        w.body_stream(std::move(stream), std::move(done));
    } else {
        w.body_stream_to_close(std::move(stream), std::move(done));
    }
}

// Hands the answer to a transcoder; its output becomes the body as it comes. A transcoder that
// cannot start leaves a 200 with an empty body.
void serve_transcoded(Response& w, const utils::TranscodeInput& input,
                      const std::shared_ptr<utils::Transcoder>& transcoder,
                      const MediaTraits& traits) {
    w.status = 200;
    auto run = utils::start_transcode(input, *transcoder);
    if (!run) {
        return;
    }
    std::shared_ptr<utils::TranscodeRun> sp(std::move(*run));
    stream_body(w, traits, sp, [sp] { (void)sp->finish(); });
}

// Where a transcoded answer starts: the "start" query argument in whole seconds, which a seek in
// a transcoded cast puts on the media URL it hands the renderer. Anything else starts at 0.
// The start of a renderer's own time seek, "TimeSeekRange.dlna.org: npt=START-[END]", START in
// seconds ("125.5") or hours, minutes and seconds ("0:02:05.5"); whole seconds, nullopt for
// anything else.
std::optional<std::chrono::seconds> npt_start(std::string_view header) {
    std::string_view v = trim(header, kCWhiteSpace);
    if (v.size() < 4 || !iequals(v.substr(0, 4), "npt=")) {
        return std::nullopt;
    }
    v.remove_prefix(4);
    v = v.substr(0, v.find('-'));
    long long total = 0;
    int parts = 0;
    while (!v.empty() && parts < 3) {
        const auto colon = v.find(':');
        std::string_view part = v.substr(0, colon);
        v = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
        if (colon == std::string_view::npos) {
            part = part.substr(0, part.find('.'));  // the fraction is dropped
        }
        const auto n = whole_number<long long>(part);
        if (!n || *n < 0) {
            return std::nullopt;
        }
        total = total * 60 + *n;
        ++parts;
    }
    if (parts == 0 || !v.empty() || total > 36'000'000) {
        return std::nullopt;
    }
    return std::chrono::seconds(total);
}

std::optional<std::chrono::seconds> time_seek_start(const Request& r) {
    auto header = r.header("TimeSeekRange.dlna.org");
    return header ? npt_start(*header) : std::nullopt;
}

// A renderer's time seek on a transcode that cannot be answered: 400 for a range that cannot be
// read, 416 for a start past the media's end. True when the answer is complete.
bool time_seek_refused(const Request& r, Response& w,
                       std::optional<std::chrono::seconds> duration) {
    auto header = r.header("TimeSeekRange.dlna.org");
    if (!header) {
        return false;
    }
    auto start = npt_start(*header);
    if (!start) {
        w.error(400, "400 bad TimeSeekRange.dlna.org");
        return true;
    }
    if (duration && *start > *duration) {
        w.error(416, "416 time seek past the end");
        return true;
    }
    return false;
}

// The answer says where it starts, as the renderer's time seek asks.
void echo_time_seek(const Request& r, Response& w, std::chrono::seconds start) {
    if (time_seek_start(r)) {
        w.set("TimeSeekRange.dlna.org", "npt=" + std::to_string(start.count()) + "-");
    }
}

std::chrono::seconds transcode_start(const Request& r) {
    if (auto npt = time_seek_start(r)) {
        return *npt;
    }
    for (const auto& [name, value] : r.args) {
        if (name != "start") {
            continue;
        }
        const long long n = whole_number<long long>(value).value_or(0);
        // Ten thousand hours: past any media, and far from overflowing anything downstream.
        if (n > 0 && n <= 36'000'000) {
            return std::chrono::seconds(n);
        }
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(0);
}

std::string seek_flag(const MediaTraits& t) {
    return soapcalls::seek_operations(t.seekable, t.transcode, t.offered);
}

void serve_content_custom_type(const Request& r, Response& w, const std::string& media_type,
                               const MediaTraits& traits,
                               const std::shared_ptr<utils::Transcoder>& transcoder,
                               OpenMediaFile& f) {
    const bool transcode = traits.transcode;
    const bool seekable = traits.seekable;
    if (!content_features(r, w, media_type, seek_flag(traits), transcode, false, traits.parts)) {
        return;
    }
    if (transcoded(transcode, r, media_type, transcoder)) {
        utils::TranscodeInput in;
        if (!f.path.empty()) {
            if (time_seek_refused(r, w, traits.duration)) {
                return;
            }
            in.value = f.path;
            in.start = transcode_start(r);
            echo_time_seek(r, w, in.start);
        } else {
            in.value = std::shared_ptr<ByteStream>(fd_stream(f.file));
            f.file = -1;
        }
        in.format = utils::transcode_format_of(media_type);
        serve_transcoded(w, in, transcoder, traits);
        return;
    }
    if (r.method == "GET") {
        const int fd = f.file;
        f.file = -1;
        serve_content_file(r, w, name_of(r), f.time, fd, f.size);
        return;
    }
    if (r.method == "HEAD") {
        const off_t size = ::lseek(f.file, 0, SEEK_END);
        if (size < 0 || ::lseek(f.file, 0, SEEK_SET) < 0) {
            w.error(500, "cant get file size");
            return;
        }
        if (f.time && f.time->time_since_epoch().count() != 0) {
            w.set("Last-Modified", http_date(*f.time));
        }
        // Televisions decide from the HEAD whether they may seek at all.
        if (seekable) {
            w.set("Accept-Ranges", "bytes");
        }
        w.status = 200;
        w.body_head(static_cast<std::uint64_t>(size));
        return;
    }
    w.status = 200;
}

void serve_content_bytes(const Request& r, Response& w, const std::string& media_type,
                         const MediaTraits& traits, const std::shared_ptr<const MediaBytes>& buf) {
    if (!content_features(r, w, media_type, "01", false, false, traits.parts)) {
        return;
    }
    serve_content_memory(r, w, name_of(r), std::chrono::system_clock::now(), buf, buf->data(),
                         buf->size());
}

void serve_content_read_close(const Request& r, Response& w, const std::string& media_type,
                              const MediaTraits& traits, const std::shared_ptr<SharedStream>& s,
                              const std::shared_ptr<utils::Transcoder>& transcoder) {
    const bool transcode = traits.transcode;
    if (!content_features(r, w, media_type, "00", transcode, true, traits.parts)) {
        return;
    }
    if (transcoded(transcode, r, media_type, transcoder)) {
        serve_transcoded(w,
                         utils::TranscodeInput{.value = s->queued_reader(),
                                               .format = utils::transcode_format_of(media_type)},
                         transcoder, traits);
        return;
    }
    w.status = 200;
    if (r.method == "GET") {
        auto reader = s->try_take();
        if (!reader) {
            return;  // read by an earlier request: nothing is left
        }
        std::weak_ptr<SharedStream> weak = s;
        stream_body(w, traits, reader, [weak] {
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

// A URL cast: the source is opened anew for this request, and its answer relayed. A source that
// answers ranges is answered like a file (its 206 and Content-Range, its Content-Length, and
// "Accept-Ranges: bytes"); one that ignores them like a one-shot stream (200 and the bytes as
// they come). A source that cannot be reached or does not have the media is a missing file.
void serve_content_remote(const Request& r, Response& w, const std::string& media_type,
                          const MediaTraits& traits, const RemoteMedia& remote,
                          const std::string& relay_url,
                          const std::shared_ptr<utils::Transcoder>& transcoder) {
    const bool transcode = traits.transcode;
    if (!content_features(r, w, media_type, seek_flag(traits), transcode, true, traits.parts)) {
        return;
    }
    if (transcoded(transcode, r, media_type, transcoder) && !relay_url.empty()) {
        // ffmpeg reads the source through our relay route, where it can seek: to the start of a
        // seek, and to an index at the end of the file, which a pipe could never give it.
        if (time_seek_refused(r, w, traits.duration)) {
            return;
        }
        echo_time_seek(r, w, transcode_start(r));
        serve_transcoded(w,
                         utils::TranscodeInput{.value = relay_url,
                                               .start = transcode_start(r),
                                               .format = utils::transcode_format_of(media_type)},
                         transcoder, traits);
        return;
    }
    if (transcoded(transcode, r, media_type, transcoder)) {
        auto src = utils::open_url_source(remote.url, "GET", std::nullopt);
        if (!src || (*src)->status() >= 300) {
            // As a transcoder that cannot start: nothing to play.
            w.status = 200;
            return;
        }
        serve_transcoded(
            w,
            utils::TranscodeInput{.value = std::shared_ptr<ByteStream>(std::move(*src)),
                                  .start = transcode_start(r),
                                  .format = utils::transcode_format_of(media_type)},
            transcoder, traits);
        return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
        w.status = 200;
        return;
    }
    // A Range goes on only to a source that answers ranges: another would send its whole body
    // under a status we would have to undo.
    const std::optional<std::string> range = remote.ranges ? r.header("Range") : std::nullopt;
    auto src = utils::open_url_source(remote.url, r.method, range);
    if (!src) {
        not_found(w);
        return;
    }
    std::shared_ptr<HttpBodyStream> answer(std::move(*src));
    const int status = answer->status();
    if (status == 416) {
        answer->close();
        w.status = 416;
        if (auto cr = header_value(answer->headers(), "Content-Range")) {
            w.set("Content-Range", *cr);
        }
        return;
    }
    if (status != 200 && status != 206) {
        answer->close();
        not_found(w);
        return;
    }
    w.status = status;
    if (status == 206) {
        if (auto cr = header_value(answer->headers(), "Content-Range")) {
            w.set("Content-Range", *cr);
        }
        // Several ranges come as one multipart body, whose type names its boundary.
        if (auto type = header_value(answer->headers(), "Content-Type");
            type && type->starts_with("multipart/byteranges")) {
            w.set("Content-Type", *type);
        }
    }
    // The source's length goes on whenever it said one, ranges or not: a renderer reads the
    // duration from it (gmediarender and rygel show 0 without). Only a source that said none
    // (a live stream, a chunked answer) goes out as a stream of what comes.
    std::uint64_t length = 0;
    bool sized = false;
    if (auto n = utils::content_length_of(answer->headers())) {
        length = *n;
        sized = true;
    }
    if (remote.ranges) {
        w.set("Accept-Ranges", "bytes");
    }
    if (r.method == "HEAD") {
        answer->close();
        if (sized) {
            w.body_head(length);
        } else {
            w.body_none();
        }
        return;
    }
    if (sized) {
        w.body_stream(answer, length);
    } else {
        stream_body(w, traits, answer, {});
    }
}

// Samsung televisions ask for the subtitles on the media route and read their URL from the
// answer instead of from the metadata: told only while the subtitles route has something to serve.
void caption_info(const Request& r, Response& w, const soapcalls::CastRecord& record,
                  const std::shared_ptr<SubtitlesFeed>& subtitles) {
    if (!record.caption_info_header || (r.method != "GET" && r.method != "HEAD") ||
        r.header("getCaptionInfo.sec").value_or("") != "1" || record.subtitles_url.empty() ||
        !subtitles || !subtitles->current().srt) {
        return;
    }
    w.set("CaptionInfo.sec", record.subtitles_url);
}

void serve_content(const Request& r, Response& w, const soapcalls::CastRecord* record,
                   const RouteValue& value, const std::shared_ptr<utils::Transcoder>& transcoder,
                   OpenMediaFile* file, const std::shared_ptr<SubtitlesFeed>& subtitles) {
    w.set("transferMode.dlna.org", "Interactive");
    std::string media_type;
    MediaTraits traits;
    if (record) {
        // What the renderer was last offered: a start that falls back to another form of the
        // media (another spelling of its type, a remux) changes it while the server runs.
        auto offer = record->offer();
        media_type = std::move(offer.media_type);
        traits = {.transcode = offer.transcode,
                  .seekable = offer.seekable,
                  .offered = record->didl_style,
                  .duration = record->media_duration,
                  .chunked = record->chunked_streams,
                  .parts = {.profile_name = offer.form.profile_name, .flags = offer.form.flags}};
        w.set("transferMode.dlna.org", "Streaming");
        w.set("realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*");
        w.set("Content-Type", media_type);
        caption_info(r, w, *record, subtitles);
        // Some families tell who they are only in their requests.
        devices::note_request_headers(
            record->renderer_udn, {.user_agent = r.header("User-Agent").value_or(""),
                                   .av_client_info = r.header("X-AV-Client-Info").value_or("")});
    }
    if (file) {
        serve_content_custom_type(r, w, media_type, traits, transcoder, *file);
    } else if (auto* b = std::get_if<std::shared_ptr<const MediaBytes>>(&value.v)) {
        serve_content_bytes(r, w, media_type, traits, *b);
    } else if (auto* s = std::get_if<std::shared_ptr<SharedStream>>(&value.v)) {
        serve_content_read_close(r, w, media_type, traits, *s, transcoder);
    } else if (auto* u = std::get_if<RemoteMedia>(&value.v)) {
        serve_content_remote(r, w, media_type, traits, *u, value.relay_url, transcoder);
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
    } else if (auto* u = std::get_if<RemoteMedia>(&media)) {
        rv.v = std::move(*u);
    }
    return rv;
}

Handler media_handler(std::shared_ptr<soapcalls::CastRecord> record,
                      std::shared_ptr<const RouteValue> value,
                      std::shared_ptr<utils::Transcoder> transcoder,
                      std::shared_ptr<SubtitlesFeed> subtitles) {
    return
        [record = std::move(record), value = std::move(value), transcoder = std::move(transcoder),
         subtitles = std::move(subtitles)](const Request& r, Response& w) {
            if (auto* path = std::get_if<std::string>(&value->v)) {
                OpenMediaFile f;
                f.path = *path;
                // Non-blocking, so that a path naming a pipe cannot hang the request; only regular
                // files are served, and on those the flag changes nothing.
                // No link is followed on the resolved path (see media_handler_for).
                auto fd = open_no_symlinks(*path, O_RDONLY | O_NONBLOCK);
                f.file = fd ? *fd : -1;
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
                serve_content(r, w, record.get(), *value, transcoder, &f, subtitles);
                return;
            }
            serve_content(r, w, record.get(), *value, transcoder, nullptr, subtitles);
        };
}

// The relay route of a transcoded URL cast: the source as it is, ranges and all, for our own
// ffmpeg (and ffprobe), which read it as a seekable input and find its type in its bytes.
Handler relay_handler(RemoteMedia remote) {
    return [remote = std::move(remote)](const Request& r, Response& w) {
        serve_content_remote(r, w, "", MediaTraits{.seekable = remote.ranges}, remote, {}, nullptr);
    };
}

}  // namespace

std::string relay_url_of(const soapcalls::CastRecord& record) {
    return record.callback_url + ".source";
}

// ---- MediaServer ----

namespace {

bool peer_allowed(const AllowedPeers& list, const Request& r) {
    return !r.peer.empty() && std::find(list.begin(), list.end(), r.peer) != list.end();
}

// What the callback route keeps of a notification: they are a few KiB.
constexpr std::size_t kNotifyBodyLimit = 1u << 20;

}  // namespace

MediaServer::MediaServer(std::string addr, AllowedPeers allowed)
    : addr_(std::move(addr)),
      allowed_(std::make_shared<const AllowedPeers>(std::move(allowed))),
      mux_(std::make_shared<Mux>()),
      ffmpeg_(std::make_shared<utils::Transcoder>()) {
    auto mux = mux_;
    ServerOptions options;
    options.may_block = [mux](const Request& r) { return mux->route_may_block(r); };
    // The peer is checked as soon as the head is in: a stranger gets its 403 before any of its
    // body is read (or "100 Continue" sent), so nobody else on the LAN can make the server hold
    // bodies; a route keeps what it takes of a body and no more.
    options.check_head = [mux, list = allowed_](const Request& head,
                                                Response& refusal) -> std::optional<std::size_t> {
        if (!peer_allowed(*list, head)) {
            refusal.error(403, "403 forbidden");
            return std::nullopt;
        }
        return mux->route_body_limit(head);
    };
    // The renderer's addresses (and this machine's) always get in: strangers hold at most their
    // share of the connections, and theirs are the ones closed when the total is reached.
    options.preferred = [list = allowed_](const std::string& peer) {
        return std::find(list->begin(), list->end(), peer) != list->end();
    };
    http_ = std::make_shared<HttpServer>(
        addr_, [mux](const Request& r, Response& w) { mux->serve_http(r, w); }, std::move(options));
}

MediaServer::~MediaServer() {
    stop();
}

std::shared_ptr<MediaServer> make_media_server(const std::string& addr, AllowedPeers allowed) {
    return std::make_shared<MediaServer>(addr, std::move(allowed));
}

std::shared_ptr<MediaServer> make_media_server(const std::string& addr) {
    return make_media_server(addr, utils::local_addresses());
}

bool MediaServer::allowed(const Request& r) const {
    return peer_allowed(*allowed_, r);
}

Handler MediaServer::media_handler_for(std::shared_ptr<soapcalls::CastRecord> record,
                                       MediaValue media, std::string subtitles) {
    RouteValue rv = route_value(std::move(media));
    if (auto* remote = std::get_if<RemoteMedia>(&rv.v);
        remote && remote->ranges && record && record->transcode) {
        rv.relay_url = relay_url_of(*record);
    }
    if (auto* path = std::get_if<std::string>(&rv.v)) {
        // Media folders and subtitles folders are often writable by others (a download folder,
        // an unpacked archive): the path is resolved now, as the user meant it, and a link planted
        // there later (to /etc/shadow, say) is not followed. The media the user named may be a
        // link and is followed this once; the subtitles file is never followed (a caller resolves
        // one that the user named), since it is mostly found beside the media, not chosen.
        *path = record ? resolve_existing(*path) : resolve_folder(*path);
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
    std::shared_ptr<SubtitlesFeed> feed;
    if (record) {
        std::lock_guard lk(streams_mu_);
        feed = subtitles_feed_;
    }
    if (!feed && record && !subtitles.empty()) {
        feed = SubtitlesFeed::from_file(std::move(subtitles));
    }
    return media_handler(std::move(record), std::move(value), ffmpeg_, std::move(feed));
}

void MediaServer::use_subtitles(std::shared_ptr<SubtitlesFeed> feed) {
    std::lock_guard lk(streams_mu_);
    subtitles_feed_ = std::move(feed);
}

Handler MediaServer::callback_handler(std::shared_ptr<soapcalls::CastRecord> record,
                                      std::shared_ptr<EventSink> screen) {
    return [record = std::move(record), screen = std::move(screen)](const Request& r, Response& w) {
        // An oversized notification is refused whole: nothing of it may change the state.
        if (r.body_too_large || !record) {
            not_found(w);
            return;
        }
        auto sid = r.header("SID");
        if (!sid || sid->empty()) {
            not_found(w);
            return;
        }
        const std::string uuid = soapcalls::subscription_id(*sid);
        auto parsed = soapcalls::parse_event_notification(html_unescape(r.body));
        if (!parsed) {
            not_found(w);
            return;
        }
        const auto& state = parsed->transport_state;
        const auto verdict =
            record->take_event(uuid, *parsed, soapcalls::event_seq(r.header("SEQ")));
        // The two services' events come to this one route; the SID tells whose it is, and of a
        // RenderingControl's only the level and mute are read.
        if (record->event_service(uuid) == soapcalls::EventService::RenderingControl) {
            if (verdict == soapcalls::EventVerdict::Unknown) {
                not_found(w);
                return;
            }
            if (verdict == soapcalls::EventVerdict::Taken && screen) {
                if (parsed->volume) {
                    screen->follow_volume(*parsed->volume);
                }
                if (parsed->mute) {
                    screen->follow_mute(*parsed->mute);
                }
            }
            w.status = 200;
            return;
        }
        switch (verdict) {
            case soapcalls::EventVerdict::Unknown:
                not_found(w);
                return;
            case soapcalls::EventVerdict::Stale:
                // Told already by a newer one; the renderer only needs to hear it arrived.
                w.status = 200;
                return;
            case soapcalls::EventVerdict::RenderersOwn:
                // The renderer's report of its state before our media: not the end of the cast.
                w.set("Content-Type", "text/plain; charset=utf-8");
                w.body_bytes("OK\n");
                return;
            case soapcalls::EventVerdict::Ended:
                if (screen) {
                    screen->show_status("Stopped");
                }
                (void)record->unsubscribe(uuid);
                if (screen) {
                    screen->playback_ended();
                }
                break;
            case soapcalls::EventVerdict::Taken:
                // A notification without TransportState (an AVTransportURI change, say) leaves
                // the state shown as it is.
                if (screen && state == "PLAYING") {
                    screen->show_status("Playing");
                } else if (screen && state == "PAUSED_PLAYBACK") {
                    screen->show_status("Paused");
                }
                break;
        }
        w.status = 200;
    };
}

Status MediaServer::serve(StartSignal& started, MediaValue media, std::string subtitles,
                          std::shared_ptr<soapcalls::CastRecord> record,
                          std::shared_ptr<EventSink> screen) {
    auto failed = [&](Error err) -> Status {
        started.fail(err);
        return std::unexpected(std::move(err));
    };
    if (!record) {
        return failed(Error("failed to parse MediaURL: no cast record"));
    }
    auto media_url = parse_url(record->media_url);
    if (!media_url) {
        return failed(wrap("failed to parse MediaURL", media_url.error()));
    }
    auto subs_url = parse_url(record->subtitles_url);
    if (!subs_url) {
        return failed(wrap("failed to parse SubtitlesURL", subs_url.error()));
    }
    auto callback_url = parse_url(record->callback_url);
    if (!callback_url) {
        return failed(wrap("failed to parse CallbackURL", callback_url.error()));
    }
    // Listening comes before the routes take the media: a port taken in the meantime fails here
    // with the media untouched (a stream not ended), so that the caller can try another port
    // with the same media. Nobody knows the routes' paths before `started` is sent.
    if (auto st = http_->listen(); !st) {
        return failed(wrap("server listen error", st.error()));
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
    // A URL cast waits on its source for every request: that runs aside, so that nobody else's
    // answer waits with it.
    std::optional<RemoteMedia> remote;
    if (auto* u = std::get_if<RemoteMedia>(&media)) {
        remote = *u;
    }
    // The subtitles folder is resolved now, as the user meant it: a link planted on the way
    // later is not followed, and one standing as the file itself is refused (a caller resolves
    // the subtitles the user named). The feed converts the file whenever it changed.
    {
        std::lock_guard lk(streams_mu_);
        if (!subtitles_feed_ && !record->subtitles_url.empty()) {
            subtitles_feed_ = SubtitlesFeed::from_file(resolve_folder(subtitles));
        }
    }
    mux_->handle(media_url->path, only_allowed(media_handler_for(record, std::move(media))),
                 /*may_block=*/remote.has_value());
    if (remote && remote->ranges && record->transcode) {
        if (auto relay = parse_url(relay_url_of(*record))) {
            mux_->handle(relay->path, only_allowed(relay_handler(*remote)),
                         /*may_block=*/true);
        }
    }
    // A cast without subtitles announces none and serves none.
    if (!record->subtitles_url.empty()) {
        std::shared_ptr<SubtitlesFeed> feed;
        {
            std::lock_guard lk(streams_mu_);
            feed = subtitles_feed_;
        }
        // A file read and converted on request (ffmpeg for WebVTT inside it) runs aside, so
        // that the media's own answers never wait for it.
        const bool reads_file = feed && feed->reads_file();
        mux_->handle(subs_url->path, only_allowed(subtitles_handler(std::move(feed))),
                     /*may_block=*/reads_file);
    }
    // The callback route unsubscribes at the end of a cast, a call to the renderer that can take
    // seconds: it runs aside so that the media keeps flowing meanwhile.
    mux_->handle(callback_url->path, only_allowed(callback_handler(record, std::move(screen))),
                 /*may_block=*/true, kNotifyBodyLimit);
    started.send();
    http_->wait();
    return {};
}

void MediaServer::stop() {
    ffmpeg_->shutdown();
    std::vector<std::function<void()>> enders;
    {
        std::lock_guard lk(streams_mu_);
        enders = stream_enders_;
    }
    http_->close();
    // A transcoder's feeder may still wait on the stream value; ending it lets the feeder go.
    for (auto& end : enders) {
        end();
    }
}

void MediaServer::set_limits(unsigned per_address, unsigned total) {
    auto options = http_->options();
    options.per_address = per_address;
    options.total = total;
    http_->set_options(std::move(options));
}

void MediaServer::set_event_threads(unsigned threads) {
    auto options = http_->options();
    options.threads = threads;
    http_->set_options(std::move(options));
}

int MediaServer::port() const {
    return http_->port();
}

}  // namespace velza::httphandlers
