// The cast session: the one place that runs the start sequence, and the one thread that tells the
// front end what became of its cast.

#include "cast/session.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "base/sync.h"
#include "cast/media.h"
#include "soapcalls/description.h"
#include "utils/ip_tools.h"
#include "utils/random.h"
#include "utils/url_encoder.h"

namespace velza::cast {

namespace {

// Ports tried by serve, the one prepare chose among them.
constexpr int kListenTries = 5;

}  // namespace

// The observer's thread: notices run one at a time in the order they were queued. The thread
// holds the queue, so notices queued before the session went away are still delivered.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    void add(std::function<void()> notice) {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(notice));
        if (!started_) {
            started_ = true;
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        }
        cv_.notify_one();
    }

    // No more notices will come: the thread ends once the queue is empty.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> notice;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) {
                    return;
                }
                notice = std::move(queue_.front());
                queue_.pop_front();
            }
            notice();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // guarded by mu_
    bool started_ = false;                     // guarded by mu_
    bool closed_ = false;                      // guarded by mu_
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

  private:
    std::weak_ptr<CastSession> session_;
};

CastSession::CastSession() : events_(std::make_shared<EventQueue>()) {}

CastSession::~CastSession() {
    if (server_) {
        server_->stop();
    }
    events_->close();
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

    soapcalls::RendererServices services;
    std::string address_of;  // the renderer URL the listen address is chosen for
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
    auto plan = soapcalls::plan_media(media->type, request.transcode, sink);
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
    std::string base = "http://" + *listen + "/";
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = services.av_transport_control_url;
    record->av_transport_event_url = services.av_transport_event_url;
    record->rendering_control_url = services.rendering_control_url;
    record->callback_url = base + *callback;
    record->media_url = base + utils::url_path_escape(media->name);
    // No subtitles, no URL: the renderer is told of none and fetches none.
    record->subtitles_url = subs.empty() ? std::string() : base + utils::url_path_escape(subs);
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
    s->record_ = std::move(record);
    s->scpd_url_ = services.rendering_control_scpd_url;
    if (path && plan.transcode) {
        s->restart_seek_ = true;
        s->source_path_ = *path;
    }
    if (remote && remote->ranges && plan.transcode) {
        // ffmpeg restarts at the target as for a file, reading the source through the server's
        // relay, where it can seek; the length comes from there too. A source without ranges
        // cannot be started anywhere but at its beginning, so such a cast does not seek.
        s->restart_seek_ = true;
        s->source_path_ = httphandlers::relay_url_of(*s->record_);
    }
    s->plan_ = std::move(plan);
    s->media_ = std::move(media->value);
    s->subtitles_ = std::move(subs);
    s->listen_ = *listen;
    s->peers_ = std::move(*peers);
    return s;
}

std::shared_ptr<CastSession> CastSession::over(std::shared_ptr<soapcalls::CastRecord> record) {
    std::shared_ptr<CastSession> s(new CastSession());
    s->record_ = std::move(record);
    return s;
}

Status CastSession::serve(std::shared_ptr<CastObserver> observer) {
    {
        std::lock_guard lk(mu_);
        observer_ = std::move(observer);
        // Said before the renderer is asked to play, so the user can tell why it may not.
        if (auto obs = observer_; obs && !plan_.unlisted_type.empty()) {
            events_->add([obs, type = plan_.unlisted_type, video = plan_.transcodable] {
                obs->show_unlisted_type(type, video);
            });
        }
    }
    // The port was found free when the session was prepared, but another program, or a cast
    // started at the same moment, may have taken it since: the session moves to the next free
    // one a few times before it gives up. The renderer has been told nothing yet.
    for (int attempt = 1;; ++attempt) {
        auto st = serve_on_listen_address();
        if (st || attempt == kListenTries || !is(st.error(), httphandlers::kErrAddressInUse)) {
            if (st) {
                media_ = {};
            }
            return st;
        }
        auto next = utils::next_listen_address(listen_);
        if (!next) {
            return st;
        }
        move_to(*next);
    }
}

Status CastSession::serve_on_listen_address() {
    auto server = httphandlers::make_media_server(listen_, peers_);
    {
        std::lock_guard lk(mu_);
        server_ = server;
    }
    auto started = std::make_shared<StartSignal>();
    auto sink = std::make_shared<Sink>(weak_from_this());
    // A copy of the media: a server that cannot listen leaves it untouched for the next try.
    std::thread([server, started, media = media_, subs = subtitles_, record = record_,
                 sink]() mutable {
        // A failure before listening fails the signal with the same error, and serve returns
        // it: the error is told once, by the waiting caller. Serving itself ends without one.
        (void)server->serve(*started, std::move(media), subs, record, sink);
    }).detach();
    if (auto st = started->wait(); !st) {
        server->stop();
        std::lock_guard lk(mu_);
        server_.reset();
        return st;
    }
    return {};
}

void CastSession::move_to(const std::string& listen) {
    const std::string from = "http://" + listen_ + "/";
    const std::string to = "http://" + listen + "/";
    // The relay of a transcoded URL cast is on the server too.
    for (std::string* url :
         {&record_->media_url, &record_->callback_url, &record_->subtitles_url, &source_path_}) {
        if (url->starts_with(from)) {
            *url = to + url->substr(from.size());
        }
    }
    listen_ = listen;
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
    std::shared_ptr<httphandlers::MediaServer> server;
    {
        std::lock_guard lk(mu_);
        server = server_;
    }
    if (server) {
        server->stop();
    }
    finish(EndReason::Stopped);
    return st;
}

void CastSession::abandon() {
    std::shared_ptr<httphandlers::MediaServer> server;
    {
        std::lock_guard lk(mu_);
        server = server_;
    }
    if (server) {
        server->stop();
    }
    finish(EndReason::Stopped);
}

Result<int> CastSession::volume() {
    return soapcalls::get_volume(record_->rendering_control_url, volume_range());
}

Status CastSession::set_volume(int level) {
    return soapcalls::set_volume(record_->rendering_control_url, std::to_string(level));
}

Result<std::string> CastSession::mute() {
    return soapcalls::get_mute(record_->rendering_control_url);
}

Status CastSession::set_mute(bool on) {
    return soapcalls::set_mute(record_->rendering_control_url, on ? "1" : "0");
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
    return plan_;
}

void CastSession::reported(const std::string& status) {
    std::shared_ptr<CastObserver> obs;
    {
        std::lock_guard lk(mu_);
        if (end_reported_) {
            return;
        }
        if (status == "Stopped" && !end_) {
            // The renderer's own end: a stop that the front end makes in answer to this report
            // must not turn it into a stop of the front end's.
            end_ = EndReason::MediaEnded;
        }
        // A report is an answer too: the renderer is there. Each start of playing is a moment
        // at which its actions (Seek among them) are worth reading again.
        last_status_ = status;
        last_contact_ = std::chrono::steady_clock::now();
        if (status == "Playing") {
            actions_wanted_ = true;
        }
        obs = observer_;
        if (obs) {
            events_->add([obs, status] { obs->show_status(status); });
        }
    }
}

void CastSession::post(std::function<void()> notice) {
    events_->add(std::move(notice));
}

void CastSession::renderer_ended() {
    finish(EndReason::MediaEnded);
}

void CastSession::finish(EndReason why) {
    std::lock_guard lk(mu_);
    if (end_reported_) {
        return;
    }
    end_reported_ = true;
    poll_cv_.notify_all();
    if (!end_) {
        end_ = why;
    }
    if (auto obs = observer_) {
        events_->add([obs, why = *end_] { obs->cast_ended(why); });
    }
}

}  // namespace velza::cast
