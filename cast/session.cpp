// The cast session: the one place that runs the start sequence, and the one thread that tells the
// front end what became of its cast.

#include "cast/session.h"

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "base/process.h"
#include "base/sync.h"
#include "cast/bounded_start.h"
#include "cast/cast_state.h"
#include "cast/media.h"
#include "cast/observer_notices.h"
#include "cast/offer_ladder.h"
#include "cast/profile_values.h"
#include "cast/remembered_offers.h"
#include "cast/renderer_poll.h"
#include "cast/renderer_return.h"
#include "cast/request.h"
#include "cast/seek_restart.h"
#include "cast/subtitles_plan.h"
#include "cast/transcode_plan.h"
#include "devices/renderer_profiles.h"
#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "soapcalls/sink_protocols.h"
#include "utils/ip_tools.h"
#include "utils/random.h"
#include "utils/url_encoder.h"

namespace velza::cast {

namespace {

// Ports tried by serve, the one prepare chose among them.
constexpr int kListenTries = 5;
// The state word of a picture on the renderer's screen, whatever the renderer reports of it.
constexpr const char* kShowingPicture = "Showing";

}  // namespace

// What prepare chose and serve serves, and the server itself.
struct CastSession::Served {
    httphandlers::MediaValue media;    // handed to the server by serve
    std::string subtitles;             // the subtitles path the server serves
    std::string listen;                // host:port the server listens on (serve may move it)
    httphandlers::AllowedPeers peers;  // who may use the server's routes
    std::string scpd_url;              // the RenderingControl service description, for the range
    soapcalls::MediaPlan plan;         // what plan() gives
    std::string source_path;  // that file (or the server's relay of the URL), for its length
    // Set when the media goes through ffmpeg: what it copies and converts (cast/transcode_plan.h).
    std::optional<utils::TranscodeSettings> transcode;
    std::string media_name;  // the file or URL, as messages name it
    // Where the renderer's description was read, and its UDN: how it is found again after it
    // restarted (maybe on another port). Either may be empty (unknown).
    std::string description_url;
    std::string udn;
    // guarded by the state's mu: why ffmpeg gave up on the media (the cast then ends with
    // EndReason::MediaFailed)
    std::optional<Error> transcode_failure;
    std::shared_ptr<httphandlers::MediaServer> server;  // guarded by the state's mu
    // The cast's subtitles (their text, a burn-in, private files); removed with the session.
    std::unique_ptr<SubtitlesPlan> subtitles_plan;
    // What the start's fallback needs besides the UDN (what worked is kept under it): what the
    // renderer says it plays, the media's own type, and the local file a remux would read (""
    // for other media).
    std::optional<soapcalls::SinkProtocols> sink;
    devices::RendererProfile profile;  // what the first offer is made of
    std::string source_type;
    std::string local_path;
    // Where what worked is kept; nullopt: the state folder's file.
    std::optional<std::string> offers_file;
};

// The media server's view of the session. It holds the session weakly: the server belongs to the
// session, and a report that comes in after the session went away has no one to tell.
class CastSession::Sink : public httphandlers::EventSink {
  public:
    explicit Sink(std::weak_ptr<CastSession> session) : session_(std::move(session)) {}
    void show_status(const std::string& status) override {
        if (auto s = session_.lock()) {
            s->reported(status);
        }
    }
    void playback_ended() override {
        if (auto s = session_.lock()) {
            s->renderer_ended();
        }
    }
    void follow_volume(long long level) override {
        if (auto s = session_.lock()) {
            s->poll_->heard_volume(level);
        }
    }
    void follow_mute(bool muted) override {
        if (auto s = session_.lock()) {
            s->poll_->heard_mute(muted);
        }
    }

  private:
    std::weak_ptr<CastSession> session_;
};

CastSession::CastSession()
    : served_(std::make_unique<Served>()),
      state_(std::make_shared<CastState>()),
      notices_(std::make_shared<ObserverNotices>()) {}

CastSession::~CastSession() {
    if (auto server = this->server()) {
        server->stop();
    }
}

void CastSession::make_parts() {
    std::weak_ptr<CastSession> weak = weak_from_this();
    poll_ = std::make_shared<RendererPoll>(RendererPoll::Setup{
        .state = state_,
        .notices = notices_,
        .record = record_,
        .scpd_url = served_->scpd_url,
        .transcoded_seek = restart_seek_,
        .source_path = served_->source_path,
        .transcoder_run = restart_seek_ ? std::function([weak] {
            RendererPoll::TranscoderRun run;
            auto s = weak.lock();
            auto server = s ? s->server() : nullptr;
            if (server) {
                // A copied video starts on the key frame at or before the asked start.
                const double media_start = server->ffmpeg().last_media_start();
                run.pid = server->ffmpeg().last_pid();
                run.start = media_start > 0 ? std::chrono::seconds(std::lround(media_start))
                                            : server->ffmpeg().last_start();
            }
            return run;
        })
                                        : nullptr,
        .lost =
            [weak] {
                if (auto s = weak.lock()) {
                    s->stop_server();
                    s->finish(EndReason::LostContact);
                }
            },
        .look =
            [weak](ReturnCheck why) {
                if (auto s = weak.lock()) {
                    s->return_->look(why);
                }
            },
    });
    return_ = std::make_shared<RendererReturn>(RendererReturn::Setup{
        .state = state_,
        .record = record_,
        .description_url = served_->description_url,
        .udn = served_->udn,
        .restarted =
            [weak] {
                if (auto s = weak.lock()) {
                    s->restarted();
                }
            },
        .moved =
            [weak](const soapcalls::RendererServices& services) {
                if (auto s = weak.lock()) {
                    s->moved(services);
                }
            },
    });
    restart_ = std::make_shared<SeekRestart>(state_, notices_, record_, [weak] {
        auto s = weak.lock();
        return s ? s->server() : nullptr;
    });
}

std::shared_ptr<httphandlers::MediaServer> CastSession::server() const {
    std::lock_guard lk(state_->mu);
    return served_->server;
}

void CastSession::stop_server() {
    if (auto server = this->server()) {
        server->stop();
    }
}

Result<std::shared_ptr<CastSession>> CastSession::prepare(CastRequest request) {
    auto media = prepare_media(std::move(request.media), request.transcode);
    if (!media) {
        return std::unexpected(media.error());
    }
    // The subtitles file need not exist: it is announced anyway, and served when it appears.
    // Something else standing there is never announced: a link beside the media (an unpacked
    // archive's movie.srt -> ~/.ssh/id_rsa) would show its target on the TV.
    std::string subs = std::move(request.subtitles);
    if (struct stat st{};
        !subs.empty() && ::lstat(subs.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        subs.clear();
    }
    // The subtitles are ready (or refused) before the renderer is asked anything: a file the user
    // named that cannot be used ends the cast here. Burned in, they make the video transcoded.
    const auto* local = std::get_if<std::string>(&media->value);
    const bool video = media->type.find("video") != std::string::npos;
    request.subtitles = std::move(subs);
    auto subtitles = plan_subtitles(request, local ? *local : std::string(), video);
    if (!subtitles) {
        return std::unexpected(subtitles.error());
    }
    const bool burn = subtitles->burn_in.has_value();
    if (burn) {
        media->seekable = false;
    }

    soapcalls::RendererServices services;
    std::string address_of;  // the renderer URL the listen address is chosen for
    std::string description_url = request.renderer.description_url;
    if (request.renderer.services) {
        services = *request.renderer.services;
        address_of = services.av_transport_control_url;
    } else {
        auto dmr = soapcalls::fetch_renderer_services(request.renderer.description_url);
        if (!dmr) {
            return std::unexpected(dmr.error());
        }
        services = *dmr;
        address_of = request.renderer.description_url;
    }
    // What the renderer says it plays decides the container of a transcoded video and whether
    // the front end warns that the media's type is missing from the list. A renderer without
    // the service, or one that faults or stays silent, tells nothing, and the cast goes on as
    // it would have without asking. Asked before the listen port is picked, so a renderer slow
    // to answer leaves no time for another program to take the port before serve binds it.
    std::optional<soapcalls::SinkProtocols> sink;
    if (!services.connection_manager_url.empty()) {
        if (auto got = soapcalls::get_sink_protocols(services.connection_manager_url)) {
            sink = std::move(*got);
        }
    }
    auto plan = soapcalls::plan_media(media->type, request.transcode || burn, sink);
    // The renderer's profile (with the user's override): what its family needs of this cast.
    const devices::RendererProfile profile = devices::profile_for(services.identity);
    std::optional<utils::TranscodeSettings> transcode;
    std::optional<std::chrono::seconds> duration;
    if (plan.transcode) {
        auto choice =
            plan_transcode(*media, plan.media_type, sink, burn,
                           profile.transcode_target == devices::TranscodeTarget::MpegTsH264Ac3);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        plan.media_type = choice->media_type;
        plan.transcode_reason = choice->reason;
        transcode = choice->settings;
        duration = choice->duration;
    }
    auto listen = utils::listen_address_for(address_of);
    if (!listen) {
        return std::unexpected(listen.error());
    }
    // Only the renderer (and this machine) may fetch what the cast serves; the address the
    // listen address was chosen for names the renderer's host.
    auto peers = utils::renderer_peers(address_of);
    if (!peers) {
        return std::unexpected(peers.error());
    }
    auto callback = utils::random_string();
    if (!callback) {
        return std::unexpected(callback.error());
    }

    std::shared_ptr<CastSession> s(new CastSession());
    // The renderer is told our address without the zone of a link-local one: the zone names our
    // own interface, which means nothing on the renderer's side (and is no valid URL text bare).
    std::string base = "http://" + utils::without_zone(*listen) + "/";
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = services.av_transport_control_url;
    record->av_transport_event_url = services.av_transport_event_url;
    record->rendering_control_url = services.rendering_control_url;
    record->rendering_control_event_url = services.rendering_control_event_url;
    record->callback_url = base + *callback;
    record->media_url = base + utils::url_path_escape(media->name);
    // No subtitles, no URL: the renderer is told of none and fetches none.
    record->subtitles_url =
        subtitles->name.empty() ? std::string() : base + utils::url_path_escape(subtitles->name);
    // The type the body really has: a transcoded video is announced and served as ffmpeg's
    // container, never as its source.
    record->media_type = plan.media_type;
    record->transcode = plan.transcode;
    auto* path = std::get_if<std::string>(&media->value);
    auto* remote = std::get_if<httphandlers::RemoteMedia>(&media->value);
    // A file, or a URL that answers ranges, that is not transcoded after all (audio, an image)
    // is served with its ranges.
    record->seekable = media->seekable || (path && !plan.transcode) ||
                       (remote && remote->ranges && !plan.transcode);
    record->media_duration = duration;
    record->renderer_udn = services.udn;
    apply_profile(*record, profile, sink);
    s->record_ = std::move(record);
    // gmediarender stops answering every call after SetNextAVTransportURI: a queue hands its
    // next item over only where the renderer's profile says it may.
    s->takes_next_track_ = profile.set_next_safe;
    Served& served = *s->served_;
    served.scpd_url = services.rendering_control_scpd_url;
    if (path && plan.transcode) {
        s->restart_seek_ = true;
        served.source_path = *path;
    }
    if (remote && remote->ranges && plan.transcode) {
        // ffmpeg restarts at the target as for a file, reading the source through the server's
        // relay, where it can seek; the length comes from there too. A source without ranges
        // cannot be started anywhere but at its beginning, so such a cast does not seek.
        s->restart_seek_ = true;
        served.source_path = httphandlers::relay_url_of(*s->record_);
    }
    served.sink = sink;
    served.profile = profile;
    served.source_type = media->type;
    if (path && !burn) {
        served.local_path = *path;
    }
    served.plan = std::move(plan);
    served.transcode = transcode;
    served.media_name = media->name;
    served.description_url = std::move(description_url);
    served.udn = services.udn;
    served.media = std::move(media->value);
    served.subtitles = subtitles->name;
    served.subtitles_plan = std::make_unique<SubtitlesPlan>(std::move(*subtitles));
    served.listen = *listen;
    served.peers = std::move(*peers);
    s->make_parts();
    // A refused renewal is the first sign of a renderer that restarted, before the poll sees
    // anything wrong. Set before the record is shared with the server and the timers.
    s->record_->subscription_lost =
        [weak = std::weak_ptr<CastSession>(s)](soapcalls::SubscriptionLoss loss) {
            if (auto held = weak.lock()) {
                held->return_->look(loss == soapcalls::SubscriptionLoss::Refused
                                        ? ReturnCheck::Refused
                                        : ReturnCheck::Unreachable);
            }
        };
    return s;
}

std::shared_ptr<CastSession> CastSession::over(std::shared_ptr<soapcalls::CastRecord> record) {
    std::shared_ptr<CastSession> s(new CastSession());
    s->record_ = std::move(record);
    s->make_parts();
    return s;
}

Status CastSession::serve(std::shared_ptr<CastObserver> observer) {
    notices_->set_observer(std::move(observer));
    // Said before the renderer is asked to play, so the user can tell why it may not.
    if (const auto& plan = served_->plan; !plan.unlisted_type.empty()) {
        notices_->post([type = plan.unlisted_type, video = plan.transcodable](CastObserver& o) {
            o.show_unlisted_type(type, video);
        });
    }
    if (const auto& plan = served_->plan; !plan.transcode_reason.empty()) {
        notices_->post(
            [text = plan.transcode_reason](CastObserver& o) { o.show_transcode_choice(text); });
    }
    // The port was found free when the session was prepared, but another program, or a cast
    // started at the same moment, may have taken it since: the session moves to the next free
    // one a few times before it gives up. The renderer has been told nothing yet.
    for (int attempt = 1;; ++attempt) {
        auto st = serve_on_listen_address();
        if (st || attempt == kListenTries || !is(st.error(), httphandlers::kErrAddressInUse)) {
            if (st) {
                served_->media = {};
            }
            return st;
        }
        auto next = utils::next_listen_address(served_->listen);
        if (!next) {
            return st;
        }
        move_to(*next);
    }
}

Status CastSession::serve_on_listen_address() {
    auto server = httphandlers::make_media_server(served_->listen, served_->peers);
    configure_transcoder(*server);
    {
        std::lock_guard lk(state_->mu);
        served_->server = server;
    }
    if (const auto& subs = served_->subtitles_plan) {
        if (subs->feed && !subs->name.empty()) {
            server->use_subtitles(subs->feed);
        }
        if (subs->burn_in) {
            server->ffmpeg().set_burn_in(*subs->burn_in);
        }
    }
    auto started = std::make_shared<StartSignal>();
    auto sink = std::make_shared<Sink>(weak_from_this());
    // A copy of the media: a server that cannot listen leaves it untouched for the next try.
    std::thread([server, started, media = served_->media, subs = served_->subtitles,
                 record = record_, sink]() mutable {
        // A failure before listening fails the signal with the same error, and serve returns
        // it: the error is told once, by the waiting caller. Serving itself ends without one.
        (void)server->serve(*started, std::move(media), subs, record, sink);
    }).detach();
    if (auto st = started->wait(); !st) {
        server->stop();
        std::lock_guard lk(state_->mu);
        served_->server.reset();
        return st;
    }
    return {};
}

void CastSession::move_to(const std::string& listen) {
    const std::string from = "http://" + served_->listen + "/";
    const std::string to = "http://" + listen + "/";
    // The relay of a transcoded URL cast is on the server too.
    for (std::string* url : {&record_->media_url, &record_->callback_url, &record_->subtitles_url,
                             &served_->source_path}) {
        if (url->starts_with(from)) {
            *url = to + url->substr(from.size());
        }
    }
    served_->listen = listen;
    // The poll reads the relay of a transcoded URL cast for its length: it follows the move. (It
    // is made anew: nothing of it has run yet.)
    make_parts();
}

Status CastSession::start(std::shared_ptr<CastObserver> observer) {
    if (auto st = serve(std::move(observer)); !st) {
        return st;
    }
    return play();
}

Status CastSession::pause() {
    return record_->send_to_renderer("Pause");
}

Status CastSession::resume() {
    return record_->send_to_renderer("Play");
}

Status CastSession::stop() {
    Status st = record_->send_to_renderer("Stop");
    stop_server();
    finish(EndReason::Stopped);
    return st;
}

void CastSession::abandon() {
    stop_server();
    finish(EndReason::Stopped);
}

Result<int> CastSession::volume() {
    return soapcalls::get_volume(record_->rendering_url(), volume_range());
}

Status CastSession::set_volume(int level) {
    return soapcalls::set_volume(record_->rendering_url(), std::to_string(level));
}

Result<std::string> CastSession::mute() {
    return soapcalls::get_mute(record_->rendering_url());
}

Status CastSession::set_mute(bool on) {
    return soapcalls::set_mute(record_->rendering_url(), on ? "1" : "0");
}

const std::string& CastSession::media_url() const {
    return record_->media_url;
}

const std::string& CastSession::callback_url() const {
    return record_->callback_url;
}

std::shared_ptr<const soapcalls::CastRecord> CastSession::record() const {
    return record_;
}

const soapcalls::MediaPlan& CastSession::plan() const {
    return served_->plan;
}

std::vector<std::string> CastSession::subtitles_notes() const {
    return served_ && served_->subtitles_plan ? served_->subtitles_plan->notes
                                              : std::vector<std::string>{};
}

bool CastSession::picture() const {
    return record_->media_type.starts_with("image/");
}

void CastSession::end_picture_after(std::chrono::milliseconds slide) {
    std::lock_guard lk(state_->mu);
    picture_slide_ = slide;
}

void CastSession::start_slide() {
    std::chrono::milliseconds slide;
    {
        std::lock_guard lk(state_->mu);
        if (!picture() || !picture_slide_) {
            return;
        }
        slide = *picture_slide_;
    }
    // The wait holds the state, not the session: a session let go meanwhile ends nothing.
    std::thread([state = state_, weak = weak_from_this(), slide] {
        std::unique_lock lk(state->mu);
        SteadyClock& clock = state->clock();
        if (clock.wait_for(lk, state->ended_cv, slide, [&] { return state->end_reported; })) {
            return;
        }
        lk.unlock();
        if (auto s = weak.lock()) {
            s->finish(EndReason::MediaEnded);
        }
    }).detach();
}

void CastSession::reported(const std::string& status) {
    std::lock_guard lk(state_->mu);
    if (state_->end_reported) {
        return;
    }
    const bool shown_picture = picture() && (status == "Playing" || status == "Stopped");
    if (status == "Stopped" && !state_->end && !shown_picture) {
        // The renderer's own end: a stop that the front end makes in answer to this report
        // must not turn it into a stop of the front end's.
        state_->end = EndReason::MediaEnded;
    }
    // A renderer that restarted and plays again (resumed, or by itself) is no longer offered.
    if (status == "Playing" && state_->restart_offer) {
        state_->restart_offer.reset();
        notices_->post([](CastObserver& o) { o.show_resumed(); });
    }
    // A report is an answer too: the renderer is there.
    state_->last_status = status;
    poll_->heard_locked(status);
    notices_->post([shown = shown_picture ? std::string(kShowingPicture)
                                          : status](CastObserver& o) { o.show_status(shown); });
}

void CastSession::renderer_ended() {
    if (picture()) {
        return;  // the picture is still shown: its end is the user's stop or its slide time
    }
    finish(EndReason::MediaEnded);
}

void CastSession::finish(EndReason why) {
    std::lock_guard lk(state_->mu);
    if (state_->end_reported) {
        return;
    }
    state_->end_reported = true;
    state_->ended_cv.notify_all();
    if (!state_->end) {
        state_->end = why;
    }
    notices_->post([why = *state_->end](CastObserver& o) { o.cast_ended(why); });
}

// ---- a transcoded cast ----

void CastSession::configure_transcoder(httphandlers::MediaServer& server) {
    if (!served_->transcode) {
        return;
    }
    // Reports come on the server's threads; the session is held weakly, as the server is its.
    std::weak_ptr<CastSession> weak = weak_from_this();
    utils::TranscodeReports reports{
        .note =
            [weak](const std::string& text) {
                if (auto s = weak.lock()) {
                    s->notices_->post([text](CastObserver& o) { o.show_transcode_choice(text); });
                }
            },
        .failed =
            [weak](const std::string& why) {
                if (auto s = weak.lock()) {
                    s->transcode_failed(why);
                }
            },
    };
    server.ffmpeg().configure(*served_->transcode, served_->media_name, std::move(reports));
}

void CastSession::transcode_failed(const std::string& why) {
    {
        std::lock_guard lk(state_->mu);
        if (state_->end_reported) {
            return;
        }
        // Before the Stop: the renderer's "Stopped" that follows is no end of the media.
        state_->end = EndReason::MediaFailed;
        served_->transcode_failure = Error(why);
    }
    notices_->post([why](CastObserver& o) { o.show_transcode_choice(why); });
    // Not on the server's thread that reported it: the server's stop waits for its threads.
    std::thread([self = shared_from_this()] {
        (void)self->record_->send_to_renderer("Stop");
        self->stop_server();
        self->finish(EndReason::MediaFailed);
    }).detach();
}

std::optional<Error> CastSession::transcode_failure() const {
    std::lock_guard lk(state_->mu);
    return served_ ? served_->transcode_failure : std::nullopt;
}

}  // namespace velza::cast

namespace velza::cast {

// ---- the start's offers ----

void CastSession::remember_offers_in(std::string path) {
    std::lock_guard lk(state_->mu);
    served_->offers_file = std::move(path);
}

StartOffers CastSession::start_offers() {
    StartOffers plan;
    std::optional<std::string> file;
    {
        std::lock_guard lk(state_->mu);
        // A session over a record of someone else's (over) has nothing of its own to offer.
        if (!served_->server) {
            return plan;
        }
        file = served_->offers_file;
    }
    const soapcalls::MediaOffer today = record_->offer();
    Convertible convertible = Convertible::No;
    if (!today.transcode && !served_->local_path.empty() && find_executable("ffmpeg")) {
        convertible = served_->source_type.starts_with("video/")   ? Convertible::Video
                      : served_->source_type.starts_with("audio/") ? Convertible::Audio
                                                                   : Convertible::No;
    }
    const LadderStart start = ladder_start_for(served_->profile, today.media_type, convertible);
    const Offer& first = start.first;
    const std::vector<Offer> ladder = offer_ladder(start);
    const RememberedOffers kept =
        file ? RememberedOffers(*file) : RememberedOffers::in_state_folder();
    const std::string udn = served_->udn;
    const std::optional<Offer> remembered = kept.find(udn, today.media_type);
    // A remembered remux that cannot be made now (ffmpeg gone) is left for the ladder's own.
    if (remembered && *remembered != first &&
        (remembered->delivery == Delivery::AsItIs || convertible != Convertible::No)) {
        plan.offers.push_back(*remembered);
        plan.first_remembered = true;
    }
    for (const auto& offer : ladder) {
        if (plan.offers.size() < kMaxOffers && (!plan.first_remembered || offer != *remembered)) {
            plan.offers.push_back(offer);
        }
    }
    std::weak_ptr<CastSession> weak = weak_from_this();
    plan.apply = [weak](const Offer& offer) -> Status {
        auto s = weak.lock();
        if (!s) {
            return fail("the cast has gone");
        }
        return s->apply_offer(offer);
    };
    plan.step = [notices = notices_](const std::string& text) {
        notices->post([text](CastObserver& o) { o.show_offer_step(text); });
    };
    plan.took = [offers = plan.offers, remembered = plan.first_remembered, kept, udn,
                 type = today.media_type, first](std::size_t index) {
        if (index == 0 && remembered) {
            return;  // kept already
        }
        // What worked is dropped once the usual offer works again; a failure to keep it costs
        // the next cast a ladder, nothing more.
        if (offers[index] == first) {
            if (remembered) {
                (void)kept.forget(udn, type);
            }
            return;
        }
        (void)kept.remember(udn, type, offers[index]);
    };
    plan.holds = state_;
    return plan;
}

Status CastSession::apply_offer(const Offer& offer) {
    soapcalls::MediaOffer made{
        .media_type = offer.media_type,
        .transcode = record_->transcode,
        .seekable = record_->seekable,
        .form = soapcalls::UriOfferForm{.profile_name = offer.profile_name,
                                        .flags = offer.flags,
                                        .metadata = offer.metadata},
    };
    if (offer.delivery != Delivery::AsItIs) {
        auto server = this->server();
        if (!server || served_->local_path.empty()) {
            return fail("no local file to remux");
        }
        // A video goes into the container the renderer's list asks for (MPEG-TS where it tells
        // nothing); an audio file becomes the MP3 the offer names.
        const bool audio = served_->source_type.starts_with("audio/");
        const std::string target =
            audio ? offer.media_type
                  : soapcalls::plan_media(served_->source_type, true, served_->sink).media_type;
        const PreparedMedia media{.value = served_->local_path,
                                  .name = served_->media_name,
                                  .type = served_->source_type};
        auto choice = plan_transcode(media, target, served_->sink);
        if (!choice) {
            return fail(choice.error());
        }
        utils::TranscodeSettings settings = choice->settings;
        if (offer.delivery == Delivery::Transcode && !audio) {
            settings.video = utils::VideoWay::Encode;
            settings.audio = utils::AudioWay::Aac;
            settings.audio_channels = 2;
        }
        std::weak_ptr<CastSession> weak = weak_from_this();
        server->ffmpeg().configure(settings, served_->media_name,
                                   utils::TranscodeReports{
                                       .note = {},
                                       .failed =
                                           [weak](const std::string& why) {
                                               if (auto s = weak.lock()) {
                                                   s->transcode_failed(why);
                                               }
                                           },
                                   });
        made.media_type = choice->media_type;
        made.transcode = true;
        made.seekable = false;
    }
    record_->set_offer(std::move(made));
    return {};
}

}  // namespace velza::cast
