#pragma once
// The per-cast media server: it serves the media and the subtitles to the renderer, with the DLNA
// headers renderers expect, and takes the renderer's event notifications on the callback route.
// A front end builds one with make_media_server, runs serve on a thread of its own, waits for the
// start signal, and only then tells the renderer to play; stop ends everything at once.
//
// Threads: requests run on the server's event threads, the callback route on side threads (it
// may call the renderer back); it reports through EventSink on those threads. stop may be
// called from any thread while requests are in progress.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "httphandlers/event_sink.h"
#include "httphandlers/http_server.h"
#include "httphandlers/subtitles_feed.h"
#include "soapcalls/cast_record.h"
#include "utils/transcoding.h"

namespace velza::httphandlers {

// The whole media held in memory (an image fetched from a URL, for instance).
using MediaBytes = std::vector<char>;

// Media behind an HTTP URL, opened anew for every request of the renderer: renderers ask more
// than once (Kodi asks HEAD, then GET three times) and ask for parts. A source that answers
// ranges gets the renderer's Range passed on, and its 206 is relayed as it came.
struct RemoteMedia {
    std::string url;
    bool ranges = false;
};

// The media value: the path of a local file (opened anew by every request), the whole media in
// memory, an open one-shot stream, or a URL opened per request. The one-shot stream is read by
// one request at a time, from its start to its end; later requests find it at its end and get
// an empty body. Nothing (monostate) is a value of no known kind and answers 404.
using MediaValue =
    std::variant<std::monostate, std::string, MediaBytes, std::shared_ptr<ByteStream>, RemoteMedia>;

// The peers a cast's routes answer, numeric addresses as Request::peer gives them: the renderer's
// addresses and this machine's own (utils::renderer_peers builds the list).
using AllowedPeers = std::vector<std::string>;

class MediaServer {
  public:
    MediaServer(std::string addr, AllowedPeers allowed);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Registers the media, subtitles and callback routes under the paths of record's media_url,
    // subtitles_url and callback_url, each answering only the allowed peers (403 "403 forbidden"
    // to any other, before anything of the request is looked at), listens on the address, sends on
    // `started` once it listens, and serves until stop. Errors (then nothing is sent
    // and the signal is failed with the same error): "failed to parse MediaURL: ...", "failed to
    // parse subtitles_url: ...", "failed to parse callback_url: ...", "server listen error: ...".
    // No error after a stop.
    [[nodiscard]] Status serve(StartSignal& started, MediaValue media, std::string subtitles,
                               std::shared_ptr<soapcalls::CastRecord> record,
                               std::shared_ptr<EventSink> screen);

    // Kills the transcoder, then closes the listener and every open connection, cutting requests
    // in progress. Returns promptly; safe to call more than once, and before serve.
    void stop();

    // The handler of the media route (record given) or of the subtitles route (record null). A
    // media path is resolved here (base/fs resolve_existing), a subtitles path only up to its
    // folder (resolve_folder: a link standing as the file is refused, so a caller resolves
    // subtitles the user named), and every request opens the resolved path without following
    // symbolic links: a file that appears or is replaced later is served only when a regular file
    // stands there itself.
    // On the media route, `subtitles` is the path of the subtitles file whose URL a
    // getCaptionInfo.sec request is told while a regular file stands there.
    [[nodiscard]] Handler media_handler_for(std::shared_ptr<soapcalls::CastRecord> record,
                                            MediaValue media, std::string subtitles = {});
    // What the subtitles route serves, in place of the file named to serve: text made when the
    // cast was prepared. Before serve.
    void use_subtitles(std::shared_ptr<SubtitlesFeed> feed);
    // The handler of the event callback route.
    [[nodiscard]] Handler callback_handler(std::shared_ptr<soapcalls::CastRecord> record,
                                           std::shared_ptr<EventSink> screen);

    // Connections one client address may hold and all together (0: the process's capacity);
    // before serve. The defaults suit renderers; a load generator on one address needs more.
    void set_limits(unsigned per_address, unsigned total = 0);
    // Event threads of the server (0: one per core); before serve. Two unless told otherwise.
    void set_event_threads(unsigned threads);

    [[nodiscard]] const std::string& addr() const { return addr_; }
    // The port listened on (the chosen one when the address asked for port 0); 0 before.
    [[nodiscard]] int port() const;
    // The transcoder record, present from construction on and never replaced.
    [[nodiscard]] utils::Transcoder& ffmpeg() { return *ffmpeg_; }

    // Whether a request's peer may use the cast's routes.
    [[nodiscard]] bool allowed(const Request& r) const;

  private:
    std::string addr_;
    // Fixed at construction and read by request threads without a lock; shared with the route
    // handlers, which may outlive this object by the end of a request.
    std::shared_ptr<const AllowedPeers> allowed_;
    std::shared_ptr<Mux> mux_;
    std::shared_ptr<HttpServer> http_;
    std::shared_ptr<utils::Transcoder> ffmpeg_;
    std::mutex streams_mu_;
    std::vector<std::function<void()>> stream_enders_;  // guarded by streams_mu_
    std::shared_ptr<SubtitlesFeed> subtitles_feed_;     // guarded by streams_mu_
};

// Where a transcoded cast of a URL that answers ranges has ffmpeg read its source: a route of
// the cast's own server (beside the unguessable callback path) that relays the source with its
// ranges, so that ffmpeg can seek in it and find an index at the end of the file.
[[nodiscard]] std::string relay_url_of(const soapcalls::CastRecord& record);

// A new server for the listen address (host and port joined by a colon, an IPv6 host in square
// brackets) with an empty route table and an empty transcoder record, whose routes answer only
// the allowed peers; without a list, only this machine (utils::local_addresses).
[[nodiscard]] std::shared_ptr<MediaServer> make_media_server(const std::string& addr,
                                                             AllowedPeers allowed);
[[nodiscard]] std::shared_ptr<MediaServer> make_media_server(const std::string& addr);

}  // namespace velza::httphandlers
