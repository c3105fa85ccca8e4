#pragma once
// The per-cast media server: it serves the media and the subtitles to the renderer, with the DLNA
// headers renderers expect, and takes the renderer's event notifications on the callback route.
// A front end builds one with NewServer, runs StartServer on a thread of its own, waits for the
// start signal, and only then tells the renderer to play; StopServer ends everything at once.
//
// Threads: every request runs on a thread of its own; the callback route reports through Screen
// on those threads. StopServer may be called from any thread while requests are in progress.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "httphandlers/http_server.h"
#include "httphandlers/screen.h"
#include "soapcalls/tvpayload.h"
#include "utils/transcoding.h"

namespace velza::httphandlers {

// The whole media held in memory (an image fetched from a URL, for instance).
using MediaBytes = std::vector<char>;

// The media value: the path of a local file (opened anew by every request), the whole media in
// memory, or an open one-shot stream. The stream is read by one request at a time, from its
// start to its end; later requests find it at its end and get an empty body. Nothing
// (monostate) is a value of no known kind and answers 404.
using MediaValue =
    std::variant<std::monostate, std::string, MediaBytes, std::shared_ptr<ByteStream>>;

// The peers a cast's routes answer, numeric addresses as Request::peer gives them: the renderer's
// addresses and this machine's own (utils::RendererPeers builds the list).
using AllowedPeers = std::vector<std::string>;

class HTTPserver {
  public:
    HTTPserver(std::string addr, AllowedPeers allowed);
    ~HTTPserver();
    HTTPserver(const HTTPserver&) = delete;
    HTTPserver& operator=(const HTTPserver&) = delete;

    // Registers the media, subtitles and callback routes under the paths of tv's MediaURL,
    // SubtitlesURL and CallbackURL, each answering only the allowed peers (403 "403 forbidden"
    // to any other, before anything of the request is looked at), listens on the address, sends on
    // `serverStarted` once it listens, and serves until StopServer. Errors (then nothing is sent
    // and the signal is failed with the same error): "failed to parse MediaURL: ...", "failed to
    // parse SubtitlesURL: ...", "failed to parse CallbackURL: ...", "server listen error: ...". No
    // error after a stop.
    [[nodiscard]] Status StartServer(StartSignal& serverStarted, MediaValue media,
                                     std::string subtitles,
                                     std::shared_ptr<soapcalls::TVPayload> tvpayload,
                                     std::shared_ptr<Screen> screen);

    // Kills the transcoder, then closes the listener and every open connection, cutting requests
    // in progress. Returns promptly; safe to call more than once, and before StartServer.
    void StopServer();

    // The handler of the media route (tv given) or of the subtitles route (tv null). The
    // subtitles path is resolved here (base/fs resolve_existing), and every request opens the
    // resolved path without following symbolic links: a file that appears later is served only
    // when a regular file stands there itself.
    [[nodiscard]] Handler serveMediaHandler(std::shared_ptr<soapcalls::TVPayload> tv,
                                            MediaValue media);
    // The handler of the event callback route.
    [[nodiscard]] Handler callbackHandler(std::shared_ptr<soapcalls::TVPayload> tv,
                                          std::shared_ptr<Screen> screen);

    [[nodiscard]] const std::string& Addr() const { return addr_; }
    // The port listened on (the chosen one when the address asked for port 0); 0 before.
    [[nodiscard]] int Port() const;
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
    std::vector<std::function<void()>> stream_enders_;
};

// A new server for the listen address (host and port joined by a colon, an IPv6 host in square
// brackets) with an empty route table and an empty transcoder record, whose routes answer only
// the allowed peers; without a list, only this machine (utils::LocalAddresses).
[[nodiscard]] std::shared_ptr<HTTPserver> NewServer(const std::string& addr, AllowedPeers allowed);
[[nodiscard]] std::shared_ptr<HTTPserver> NewServer(const std::string& addr);

}  // namespace velza::httphandlers
