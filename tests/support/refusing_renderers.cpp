#include "tests/support/refusing_renderers.h"

#include <memory>
#include <mutex>

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "base/http_client.h"
#include "tests/support/run_velza.h"

namespace velza::testing {

namespace {

using namespace std::chrono_literals;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// What the fake's event rows tell: the initial STOPPED, PLAYING on a Play taken, and on one
// refused (key "Play:refused") TRANSITIONING, then STOPPED with ERROR_OCCURRED.
std::vector<EventRow> refusing_events(std::chrono::milliseconds plays_after) {
    const auto out = std::nullopt;
    const std::string error = R"(<TransportStatus val="ERROR_OCCURRED"/>)";
    // clang-format off
    return {
        // after           before  delay  state              actions            others
        {"SUBSCRIBE",      false,  0ms,   "STOPPED",         "PLAY",            "", out},
        {"Play",           false,  plays_after, "PLAYING",   "PAUSE,STOP",      "", out},
        {"Play:refused",   false,  30ms,  "TRANSITIONING",   "STOP",            "", out},
        {"Play:refused",   false,  30ms,  "STOPPED",         "PLAY",            error, out},
        {"Pause",          false,  30ms,  "PAUSED_PLAYBACK", "PLAY,STOP",       "", out},
    };
    // clang-format on
}

// The Content-Type the media's server gives for `url` (a HEAD, as a TV looks before it plays).
std::string served_type(const std::string& url) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = url;
    HttpOptions opts;
    opts.timeout = 5s;
    auto got = http_do(req, opts);
    if (!got) {
        return {};
    }
    for (const auto& [name, value] : got->headers) {
        if (name.size() == 12 && strcasecmp(name.c_str(), "Content-Type") == 0) {
            return value;
        }
    }
    return {};
}

}  // namespace

std::string uri_metadata(const std::string& set_uri_body) {
    std::string meta = velza::cmd::testing::text_between(set_uri_body, "<CurrentURIMetaData>",
                                                         "</CurrentURIMetaData>");
    replace_all(meta, "&lt;", "<");
    replace_all(meta, "&gt;", ">");
    return meta;
}

void make_refusing(FakeRenderer& renderer, RefusingFamily family,
                   std::chrono::milliseconds plays_after) {
    // A UDN of its own: what a cast remembers of it must never reach another fake.
    static std::atomic<int> made{0};
    renderer.set_udn("uuid:refusing-" + std::to_string(::getpid()) + "-" +
                     std::to_string(static_cast<int>(family)) + "-" + std::to_string(++made));
    renderer.on_events(refusing_events(plays_after));
    const auto illegal = FakeRenderer::upnp_fault(714, "Illegal MIME-type");
    // A renderer sends its initial event at once; the fake answers SetAVTransportURI only once
    // that event has been answered, so that the cast has heard from it before its Play is
    // answered (the start waits for the word after a Play only from a renderer it has heard
    // from) whatever the threads do meanwhile.
    const auto heard = [&renderer] {
        return std::async(
                   std::launch::async,
                   [&renderer] { (void)renderer.wait_for_events(1, std::chrono::seconds(10)); })
            .share();
    };
    switch (family) {
        case RefusingFamily::MinimalMetadataOnly:
            renderer.judge("SetAVTransportURI", [illegal, heard](const RecordedRequest& r) {
                const std::string meta = uri_metadata(r.body);
                const bool minimal = meta.find("<DIDL-Lite") != std::string::npos &&
                                     meta.find("xmlns:sec") == std::string::npos;
                return Judgement{.reply = minimal ? std::nullopt : std::optional(illegal),
                                 .held_until = heard()};
            });
            break;
        case RefusingFamily::RefusesDlnaFlags:
            renderer.judge("SetAVTransportURI", [illegal, heard](const RecordedRequest& r) {
                const bool flags = r.body.find("DLNA.ORG_FLAGS") != std::string::npos;
                return Judgement{.reply = flags ? std::optional(illegal) : std::nullopt,
                                 .held_until = heard()};
            });
            break;
        case RefusingFamily::FaultsForUntakenType:
            renderer.judge("SetAVTransportURI", [illegal, heard](const RecordedRequest& r) {
                std::string type = served_type(
                    velza::cmd::testing::text_between(r.body, "<CurrentURI>", "</CurrentURI>"));
                type = type.substr(0, type.find(';'));
                const bool taken = type == "audio/mpeg" || type == "video/mp2t";
                return Judgement{.reply = taken ? std::nullopt : std::optional(illegal),
                                 .held_until = heard()};
            });
            break;
        case RefusingFamily::ErrorForUntakenType: {
            auto uri = std::make_shared<std::string>();
            renderer.judge("SetAVTransportURI", [uri, heard](const RecordedRequest& r) {
                *uri = velza::cmd::testing::text_between(r.body, "<CurrentURI>", "</CurrentURI>");
                return Judgement{.held_until = heard()};
            });
            renderer.judge("Play", [uri](const RecordedRequest&) {
                std::string type = served_type(*uri);
                type = type.substr(0, type.find(';'));
                const bool ts = type == "video/mp2t" || type == "video/mpeg" ||
                                type == "video/vnd.dlna.mpeg-tts";
                return ts ? Judgement{} : Judgement{.events_key = "Play:refused"};
            });
            break;
        }
    }
}

}  // namespace velza::testing
