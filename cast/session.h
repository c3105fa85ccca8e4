#pragma once
// One cast from start to end, the same for every front end: prepare (the media and the renderer),
// serve (the media server listening), play (subscription, SetAVTransportURI, Play), then pause,
// resume, volume and mute while it runs, and stop. The renderer's reports and the end of the cast
// reach the front end through its Observer (cast/observer.h).
//
// A front end that shows something before the renderer is asked to play (the terminal takes the
// screen over first) calls prepare, serve and play one after the other; start does serve and play
// at once. A failing step returns its error and leaves nothing running: serve stops its server,
// and a failed play leaves the server to the front end's stop.
//
// Threads: every call may come from any thread; calls that talk to the renderer block for that
// exchange and are never made under the session's lock. The observer is called on the session's
// own event thread (see observer.h).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/observer.h"
#include "cast/request.h"
#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"

namespace velza::cast {

class EventQueue;

class CastSession : public std::enable_shared_from_this<CastSession> {
  public:
    // Prepares the media (a local file is checked and its type read; a URL is opened twice, once
    // to learn its type, once to relay it; an image is held in memory), resolves the renderer's
    // services, and chooses the listen address, callback, media and subtitles URLs. Nothing is
    // served and nothing is sent to the renderer yet. Errors are the callees' own texts.
    [[nodiscard]] static Result<std::shared_ptr<CastSession>> prepare(CastRequest request);
    // A session over a cast record built elsewhere, whose media someone else serves: for tools
    // and tests that drive a renderer without a media server of the session's own.
    [[nodiscard]] static std::shared_ptr<CastSession> over(
        std::shared_ptr<soapcalls::CastRecord> record);

    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;
    ~CastSession();

    // Starts the media server on a thread of its own and returns once it listens, so the
    // renderer never asks for the media too early. From then on the renderer's reports reach
    // observer. Errors: the server's ("server listen error: ..." and the like).
    [[nodiscard]] Status serve(std::shared_ptr<CastObserver> observer);
    // The first play: SUBSCRIBE, SetAVTransportURI, Play. Errors "SendtoTV ...: ...".
    [[nodiscard]] Status play();
    // serve, then play.
    [[nodiscard]] Status start(std::shared_ptr<CastObserver> observer);

    [[nodiscard]] Status pause();
    [[nodiscard]] Status resume();
    // Closes the subscriptions, sends Stop, closes the media server and reports the end
    // (EndReason::Stopped) unless the cast has ended already. The error is the Stop's; the
    // server is closed and the end reported all the same.
    [[nodiscard]] Status stop();
    // Closes the media server without a word to the renderer, and reports the end as stop does:
    // for a front end that replaces this cast by another on the same renderer.
    void abandon();

    // The renderer's volume (0 to 100) and mute state on its RenderingControl service.
    [[nodiscard]] Result<int> volume();
    [[nodiscard]] Status set_volume(int level);
    // The renderer's CurrentMute text: "0", "1", or whatever else it says.
    [[nodiscard]] Result<std::string> mute();
    [[nodiscard]] Status set_mute(bool on);

    // The URLs the renderer is told about; fixed once prepared.
    [[nodiscard]] const std::string& media_url() const;
    [[nodiscard]] const std::string& callback_url() const;
    // The cast record shared with the media server (read only for the front ends).
    [[nodiscard]] std::shared_ptr<const soapcalls::CastRecord> record() const;

  private:
    class Sink;
    CastSession();

    // From the media server's request threads, through Sink.
    void reported(const std::string& status);
    void renderer_ended();
    // Reports the end once; later ends change nothing.
    void finish(EndReason why);

    std::shared_ptr<soapcalls::CastRecord> record_;  // written before the session is shared
    httphandlers::MediaValue media_;                 // handed to the server by serve
    std::string subtitles_;                          // the subtitles path the server serves
    std::string listen_;                             // host:port the server listens on
    httphandlers::AllowedPeers peers_;               // who may use the server's routes
    std::shared_ptr<EventQueue> events_;             // the observer's thread

    mutable std::mutex mu_;
    std::shared_ptr<httphandlers::MediaServer> server_;  // guarded by mu_
    std::shared_ptr<CastObserver> observer_;             // guarded by mu_
    // guarded by mu_: the end chosen by the first report of it (the renderer's "Stopped"
    // precedes its end notice), and whether the end has gone to the observer.
    std::optional<EndReason> end_;
    bool end_reported_ = false;
};

}  // namespace velza::cast
