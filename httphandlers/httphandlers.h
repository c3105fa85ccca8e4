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

class HTTPserver {
  public:
    explicit HTTPserver(std::string addr);
    ~HTTPserver();
    HTTPserver(const HTTPserver&) = delete;
    HTTPserver& operator=(const HTTPserver&) = delete;

    // Registers the media, subtitles and callback routes under the paths of tv's MediaURL,
    // SubtitlesURL and CallbackURL, listens on the address, sends on `serverStarted` once it
    // listens, and serves until StopServer. Errors (then nothing is sent and the signal is failed
    // with the same error): "failed to parse MediaURL: ...", "failed to parse SubtitlesURL: ...",
    // "failed to parse CallbackURL: ...", "server listen error: ...". No error after a stop.
    [[nodiscard]] Status StartServer(StartSignal& serverStarted, MediaValue media,
                                     std::string subtitles,
                                     std::shared_ptr<soapcalls::TVPayload> tvpayload,
                                     std::shared_ptr<Screen> screen);

    // Kills the transcoder, then closes the listener and every open connection, cutting requests
    // in progress. Returns promptly; safe to call more than once, and before StartServer.
    void StopServer();

    // The handler of the media route (tv given) or of the subtitles route (tv null).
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

  private:
    std::string addr_;
    std::shared_ptr<Mux> mux_;
    std::shared_ptr<HttpServer> http_;
    std::shared_ptr<utils::Transcoder> ffmpeg_;
    std::mutex streams_mu_;
    std::vector<std::function<void()>> stream_enders_;
};

// A new server for the listen address (host and port joined by a colon, an IPv6 host in square
// brackets) with an empty route table and an empty transcoder record.
[[nodiscard]] std::shared_ptr<HTTPserver> NewServer(const std::string& addr);

}  // namespace velza::httphandlers
