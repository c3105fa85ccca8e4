#pragma once
// What a session does when its renderer may have restarted: a renewal refused (the renderer
// forgot our subscription) or not sent, contact lost, or contact back after a silence. A TV that
// was switched off and on, or a renderer process that was restarted, comes back with no media
// (gmediarender STOPPED, rygel NO_MEDIA_PRESENT) and knows nothing of our subscription; Kodi may
// come back on another port. The renderer's description is read afresh (where the old URL does
// not answer, the renderer is searched for by its UDN over SSDP), the subscription is made anew,
// and a renderer found without our media is told to the session, which offers the cast again.
//
// Threads: look() from any thread (the poll thread, a renewal's timer thread); it returns at
// once, the looking runs on a thread of its own, one look at a time (a look asked for while one
// runs is done after it, once).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cast/cast_state.h"

namespace velza::soapcalls {
class CastRecord;
struct RendererServices;
}  // namespace velza::soapcalls

namespace velza::cast {

// Why the session looks at its renderer.
enum class ReturnCheck {
    ContactBack,  // it answers again after a silence: did it restart meanwhile?
    Lost,         // it has not answered for a while: is it elsewhere now?
    Refused,      // it refused a renewal: it has forgotten our subscription
    Unreachable,  // a renewal could not be sent
};

// Whether a renderer in `transport_state` playing `track_uri` has lost our cast, whose media is
// served under `our_base` ("http://host:port/"): it reports STOPPED or NO_MEDIA_PRESENT with
// another URI or none.
[[nodiscard]] bool restart_seen(const std::string& transport_state, const std::string& track_uri,
                                const std::string& our_base);

// The "scheme://host:port/" part of a URL, "" when it has none.
[[nodiscard]] std::string url_base(const std::string& url);

class RendererReturn : public std::enable_shared_from_this<RendererReturn> {
  public:
    struct Setup {
        std::shared_ptr<CastState> state;
        std::shared_ptr<soapcalls::CastRecord> record;
        std::string description_url;  // where the renderer's description was read ("": unknown)
        std::string udn;              // the renderer's UDN ("": unknown, not searched for)
        // The renderer lost the cast (the look's thread).
        std::function<void()> restarted;
        // The renderer answers at another address now: its services there (the look's thread).
        std::function<void(const soapcalls::RendererServices&)> moved;
    };

    explicit RendererReturn(Setup setup);

    void look(ReturnCheck why);
    // Whether a look runs (or waits to run) now.
    [[nodiscard]] bool looking() const;

  private:
    void run(ReturnCheck why);
    // The renderer's services read afresh, at the old URL or where its UDN answers; false when
    // it is nowhere to be found.
    [[nodiscard]] bool find_again();
    // The AVTransport subscription the cast holds, if any.
    [[nodiscard]] std::optional<std::string> av_transport_subscription() const;

    const Setup s_;
    mutable std::mutex mu_;
    bool running_ = false;  // guarded by mu_
    // guarded by mu_: a look asked for while one runs, done after it (the strongest reason)
    std::optional<ReturnCheck> pending_;
};

}  // namespace velza::cast
