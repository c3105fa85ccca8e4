// The queue: one session per item, the next started when the current one ends.

#include "cast/queue.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "soapcalls/cast_record.h"

namespace velza::cast {

FollowStep follow_on_step(FollowOn rule, bool last_of_folder) {
    if (rule.next_file) {
        // To the folder's end; round again only when looping.
        return last_of_folder && !rule.loop ? FollowStep::End : FollowStep::Next;
    }
    return rule.loop ? FollowStep::Again : FollowStep::End;
}

// Each item's observer: passes every notice on, and tells the queue when its item ended. It holds
// the queue weakly, as the queue holds the item's session that holds the relay.
//
// An item served ahead of its turn (the next track of a gapless hand-over) has a relay that holds
// its notices until the item is the one playing (go_live); the item before it, once the renderer
// has moved on, has one that passes nothing more on (retire), as what it would say is no longer
// about the media that plays.
class CastQueue::Relay : public CastObserver {
  public:
    Relay(std::weak_ptr<CastQueue> queue, std::shared_ptr<CastObserver> front, std::size_t item,
          bool live = true)
        : queue_(std::move(queue)), front_(std::move(front)), item_(item), live_(live) {}

    void show_status(const std::string& status) override {
        pass([status](CastObserver& o) { o.show_status(status); });
    }
    void show_position(const PlaybackPosition& p) override {
        pass([p](CastObserver& o) { o.show_position(p); });
        if (auto q = queue_.lock()) {
            q->item_position(item_, p);
        }
    }
    void show_mute(bool muted) override {
        pass([muted](CastObserver& o) { o.show_mute(muted); });
    }
    void show_seekable(bool seekable) override {
        pass([seekable](CastObserver& o) { o.show_seekable(seekable); });
    }
    void show_contact(bool lost) override {
        pass([lost](CastObserver& o) { o.show_contact(lost); });
    }
    void show_volume(int level) override {
        pass([level](CastObserver& o) { o.show_volume(level); });
    }
    void follow_volume(int level) override {
        pass([level](CastObserver& o) { o.follow_volume(level); });
    }
    void show_note(const std::string& text) override {
        pass([text](CastObserver& o) { o.show_note(text); });
    }
    void show_unlisted_type(const std::string& type, bool transcodable) override {
        pass([type, transcodable](CastObserver& o) { o.show_unlisted_type(type, transcodable); });
    }
    void show_transcode_choice(const std::string& text) override {
        pass([text](CastObserver& o) { o.show_transcode_choice(text); });
    }
    void show_restarted(std::chrono::seconds at) override {
        pass([at](CastObserver& o) { o.show_restarted(at); });
    }
    void show_resumed() override {
        pass([](CastObserver& o) { o.show_resumed(); });
    }
    void show_offer_step(const std::string& text) override {
        pass([text](CastObserver& o) { o.show_offer_step(text); });
    }
    void show_item(std::size_t index, std::size_t count, const std::string& url) override {
        pass([index, count, url](CastObserver& o) { o.show_item(index, count, url); });
    }
    void show_item_failed(std::size_t index, const Error& error) override {
        pass([index, error](CastObserver& o) { o.show_item_failed(index, error); });
    }
    void cast_ended(EndReason why) override {
        {
            std::lock_guard lk(mu_);
            if (dropped_) {
                return;
            }
        }
        if (auto q = queue_.lock()) {
            q->item_ended(item_, why);
        } else {
            front_->cast_ended(why);
        }
    }

    // The item plays now: what it said meanwhile goes to the front end, in order, and from now
    // on every notice does. Any thread.
    void go_live() {
        // Notices that come while the held ones go out are held too, and go out after them; the
        // relay is live once none is left.
        for (;;) {
            std::vector<std::function<void(CastObserver&)>> held;
            {
                std::lock_guard lk(mu_);
                if (held_.empty() || retired_) {
                    live_ = !retired_;
                    return;
                }
                held.swap(held_);
            }
            for (auto& notice : held) {
                notice(*front_);
            }
        }
    }
    // The renderer plays another item: nothing more is passed on. Any thread.
    void retire() {
        std::lock_guard lk(mu_);
        retired_ = true;
        held_.clear();
    }
    // An item served ahead that will not play: not even its end is told. Any thread.
    void drop() {
        std::lock_guard lk(mu_);
        retired_ = true;
        dropped_ = true;
        held_.clear();
    }

  private:
    void pass(std::function<void(CastObserver&)> notice) {
        {
            std::lock_guard lk(mu_);
            if (retired_) {
                return;
            }
            if (!live_) {
                held_.push_back(std::move(notice));
                return;
            }
        }
        notice(*front_);
    }

    std::weak_ptr<CastQueue> queue_;
    std::shared_ptr<CastObserver> front_;
    std::size_t item_;
    std::mutex mu_;
    bool live_;                                             // guarded by mu_
    bool retired_ = false;                                  // guarded by mu_
    bool dropped_ = false;                                  // guarded by mu_
    std::vector<std::function<void(CastObserver&)>> held_;  // guarded by mu_
};

Result<std::shared_ptr<CastQueue>> CastQueue::prepare(std::vector<CastRequest> items) {
    if (items.empty()) {
        return fail("nothing to cast");
    }
    auto first = CastSession::prepare(items.front());
    if (!first) {
        return std::unexpected(first.error());
    }
    std::shared_ptr<CastQueue> q(new CastQueue(std::move(items)));
    q->current_ = std::move(*first);
    if (q->items_.size() > 1) {
        q->slide_ = kDefaultSlide;
    }
    return q;
}

Result<std::shared_ptr<CastQueue>> CastQueue::prepare_following(CastRequest first, NextItem next,
                                                                Peek peek) {
    auto q = prepare({std::move(first)});
    if (q) {
        (*q)->next_ = std::move(next);
        if (peek.peek && peek.take) {
            (*q)->peek_ = std::move(peek);
        }
    }
    return q;
}

namespace {

// Whether two requests cast the same thing the same way: a served item stands for the other.
bool same_cast(const CastRequest& a, const CastRequest& b) {
    const auto same_media = [](const MediaSource& x, const MediaSource& y) {
        if (x.index() != y.index()) {
            return false;
        }
        if (const auto* f = std::get_if<LocalFile>(&x)) {
            return f->path == std::get<LocalFile>(y).path;
        }
        if (const auto* u = std::get_if<RemoteUrl>(&x)) {
            return u->url == std::get<RemoteUrl>(y).url;
        }
        const auto& m = std::get<InMemoryMedia>(x);
        const auto& n = std::get<InMemoryMedia>(y);
        return m.name == n.name && m.type == n.type && m.bytes == n.bytes;
    };
    const auto& sa = a.subtitles_choice;
    const auto& sb = b.subtitles_choice;
    const auto control = [](const CastRequest& r) {
        return r.renderer.services ? r.renderer.services->av_transport_control_url : std::string();
    };
    return same_media(a.media, b.media) && a.subtitles == b.subtitles &&
           a.transcode == b.transcode && sa.named == sb.named && sa.find == sb.find &&
           sa.encoding == sb.encoding && sa.track == sb.track && sa.languages == sb.languages &&
           sa.burn_in == sb.burn_in && a.renderer.description_url == b.renderer.description_url &&
           control(a) == control(b);
}

}  // namespace

std::shared_ptr<CastQueue> CastQueue::of(std::shared_ptr<CastSession> session) {
    std::shared_ptr<CastQueue> q(new CastQueue({}));
    q->current_ = std::move(session);
    q->single_ = true;
    return q;
}

Status CastQueue::serve(std::shared_ptr<CastObserver> observer) {
    std::shared_ptr<CastSession> first;
    std::shared_ptr<CastObserver> relay;
    {
        std::lock_guard lk(mu_);
        observer_ = observer;
        first = current_;
        current_relay_ = std::make_shared<Relay>(weak_from_this(), observer, 0);
        relay = current_relay_;
    }
    take_item(*first, 0);
    return first->serve(relay);
}

Status CastQueue::play() {
    return current()->play();
}

std::shared_ptr<CastSession> CastQueue::current() const {
    std::lock_guard lk(mu_);
    return current_;
}

std::size_t CastQueue::index() const {
    std::lock_guard lk(mu_);
    return index_;
}

std::size_t CastQueue::size() const {
    std::lock_guard lk(mu_);
    return single_ ? 1 : items_.size();
}

void CastQueue::skip() {
    std::shared_ptr<CastSession> s;
    {
        std::lock_guard lk(mu_);
        if (stopped_ || skipping_) {
            return;
        }
        skipping_ = true;
        s = current_;
    }
    // Its end (a stop) comes back through the relay, which then starts the next item.
    (void)s->stop();
}

Status CastQueue::stop() {
    std::shared_ptr<CastSession> s;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        s = current_;
    }
    if (auto ahead = take_ahead()) {
        drop(*ahead);  // the renderer's Stop below drops its next track too
    }
    return s->stop();
}

void CastQueue::abandon() {
    std::shared_ptr<CastSession> s;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        s = current_;
    }
    if (auto ahead = take_ahead()) {
        drop(*ahead);
    }
    s->cancel_start();
    s->abandon();
}

void CastQueue::drop(const Ahead& ahead) {
    ahead.relay->drop();
    ahead.session->abandon();
}

std::optional<CastQueue::Ahead> CastQueue::take_ahead() {
    std::lock_guard lk(mu_);
    return std::exchange(ahead_, std::nullopt);
}

void CastQueue::set_slide_time(std::optional<std::chrono::milliseconds> slide) {
    std::lock_guard lk(mu_);
    slide_ = slide;
}

void CastQueue::set_timing(const CastTiming& timing) {
    std::lock_guard lk(mu_);
    timing_ = timing;
}

void CastQueue::take_item(CastSession& session, std::size_t item) {
    std::optional<std::chrono::milliseconds> slide;
    std::optional<CastTiming> timing;
    bool more;
    {
        std::lock_guard lk(mu_);
        slide = slide_;
        timing = timing_;
        more = !single_ && !next_ && item + 1 < items_.size();
    }
    if (timing) {
        session.set_timing(*timing);
    }
    if (slide) {
        session.end_picture_after(*slide);
    }
    if (more || next_) {
        // A renderer that restarted under an item: the queue goes on without it unless the user
        // resumes it soon.
        session.end_restarted_after(kRestartWait);
    }
    if (!more) {
        return;
    }
    session.on_seek_past_end([weak = weak_from_this(), item] {
        // A seek that comes in late, from an item already left, skips nothing.
        if (auto q = weak.lock(); q && q->index() == item) {
            q->skip();
        }
    });
}

void CastQueue::item_ended(std::size_t item, EndReason why) {
    std::shared_ptr<CastObserver> front;
    bool advance = false;
    {
        std::lock_guard lk(mu_);
        if (item != index_) {
            return;  // an earlier item's late word
        }
        front = observer_;
        const bool more = next_ || (!single_ && index_ + 1 < items_.size());
        advance = !stopped_ && more &&
                  (why == EndReason::MediaEnded || (why == EndReason::Stopped && skipping_));
        skipping_ = false;
        if (advance) {
            ++index_;
        }
    }
    if (!advance) {
        if (front) {
            // A skip past the last item ends the queue as the end of that item does.
            front->cast_ended(why == EndReason::Stopped && !stopped_ ? EndReason::MediaEnded : why);
        }
        return;
    }
    std::weak_ptr<CastQueue> weak = weak_from_this();
    std::thread([weak, next = item + 1] {
        if (auto q = weak.lock()) {
            q->start_item(next);
        }
    }).detach();
}

void CastQueue::start_item(std::size_t item) {
    std::shared_ptr<CastObserver> front;
    {
        std::lock_guard lk(mu_);
        front = observer_;
    }
    if (next_) {
        // Chosen already where a hand-over was dropped; else asked outside the lock: the front
        // end may take its time (and look at its files).
        std::optional<std::optional<CastRequest>> chosen;
        {
            std::lock_guard lk(mu_);
            chosen = std::exchange(chosen_, std::nullopt);
        }
        auto wanted = chosen ? std::move(*chosen) : next_();
        std::lock_guard lk(mu_);
        if (!wanted || stopped_) {
            if (!stopped_ && front) {
                front->cast_ended(EndReason::MediaEnded);
            }
            return;
        }
        items_.resize(item);
        items_.push_back(std::move(*wanted));
    }
    // Served ahead for a renderer that did not take it as its next track (or has not yet played
    // it, and was skipped to it): it starts as any item does.
    // An item peeked at stands for the one chosen only when they are the same.
    if (auto ahead = take_ahead()) {
        bool same = false;
        {
            std::lock_guard lk(mu_);
            same = ahead->item == item && item < items_.size() &&
                   same_cast(ahead->request, items_[item]);
        }
        if (same) {
            play_item(item, ahead->session, ahead->relay);
            return;
        }
        drop(*ahead);
    }
    CastRequest request;
    {
        std::lock_guard lk(mu_);
        request = items_[item];
    }
    auto next = CastSession::prepare(std::move(request));
    if (!next) {
        front->show_note(next.error().message());
        front->show_item_failed(item, next.error());
        item_ended(item, EndReason::MediaEnded);
        return;
    }
    auto relay = std::make_shared<Relay>(weak_from_this(), front, item);
    {
        std::lock_guard lk(mu_);
        if (stopped_) {
            return;
        }
        current_ = *next;
        current_relay_ = relay;
    }
    take_item(**next, item);
    if (auto st = (*next)->serve(relay); !st) {
        passed_over(item, **next, st.error());
        return;
    }
    play_item(item, *next, relay);
}

void CastQueue::passed_over(std::size_t item, CastSession& session, const Error& error) {
    std::shared_ptr<CastObserver> front;
    {
        std::lock_guard lk(mu_);
        front = observer_;
        skipping_ = true;
    }
    // An item that cannot be cast is passed over with a word; the queue goes on.
    front->show_note(error.message());
    front->show_item_failed(item, error);
    session.abandon();  // its end comes back through its relay and moves on
}

void CastQueue::play_item(std::size_t item, const std::shared_ptr<CastSession>& session,
                          const std::shared_ptr<Relay>& relay) {
    std::shared_ptr<CastObserver> front;
    std::size_t count = 0;
    {
        std::lock_guard lk(mu_);
        if (stopped_) {
            return;
        }
        current_ = session;
        current_relay_ = relay;
        front = observer_;
        count = items_.size();
    }
    relay->go_live();
    // Its URL is final once it is served (serve may move it to another port).
    front->show_item(item, count, session->media_url());
    if (Status st = session->play(); !st) {
        passed_over(item, *session, st.error());
    }
}

// ---- the gapless hand-over ----

void CastQueue::item_position(std::size_t item, const PlaybackPosition& p) {
    {
        std::lock_guard lk(mu_);
        // A queue that asks for each next item (the desktop's folder play) hands over only one
        // it can peek at; a list, its next item.
        const bool known = next_ ? static_cast<bool>(peek_.peek) : item + 1 < items_.size();
        if (stopped_ || single_ || !known || item != index_ || ahead_of_ == item || !current_ ||
            !p.duration || !p.elapsed || *p.duration - *p.elapsed > kHandOverLead) {
            return;
        }
        if (!current_->takes_next_track()) {
            return;
        }
        ahead_of_ = item;
    }
    std::thread([weak = weak_from_this(), item] {
        if (auto q = weak.lock()) {
            q->serve_ahead(item);
        }
    }).detach();
}

void CastQueue::serve_ahead(std::size_t item) {
    std::optional<CastRequest> request;
    std::shared_ptr<CastObserver> front;
    {
        std::lock_guard lk(mu_);
        if (stopped_ || item != index_) {
            return;
        }
        if (!next_) {
            request = items_[item + 1];
        }
        front = observer_;
    }
    if (next_) {
        // What would follow as the front end's choice and rules stand; chosen only once it plays.
        request = peek_.peek();
        if (!request) {
            return;
        }
    }
    // An item that cannot be prepared or served here is left to its turn, which says why.
    auto next = CastSession::prepare(*request);
    if (!next) {
        return;
    }
    auto relay = std::make_shared<Relay>(weak_from_this(), front, item + 1, false);
    take_item(**next, item + 1);
    if (!(*next)->serve(relay)) {
        return;
    }
    std::shared_ptr<CastSession> current;
    {
        std::lock_guard lk(mu_);
        if (!stopped_ && item == index_ && !ahead_) {
            ahead_ = Ahead{.item = item + 1, .request = *request, .session = *next, .relay = relay};
            current = current_;
        }
    }
    if (!current) {
        relay->drop();
        (*next)->abandon();  // the queue has moved on meanwhile
        return;
    }
    // A picture is shown for its slide time from its start: it starts as any item does.
    if ((*next)->record()->media_type.starts_with("image/")) {
        return;
    }
    // The same media again (a loop of one file) at the same URL: the renderer's TrackURI could
    // not tell the two apart, so it starts at the end as any item does.
    if ((*next)->media_url() == current->media_url()) {
        return;
    }
    // Refused or unanswered, the next item starts at the end as any item does.
    (void)current->hand_next(**next, [weak = weak_from_this(), item] {
        if (auto q = weak.lock()) {
            q->next_track_playing(item);
        }
    });
}

void CastQueue::next_track_playing(std::size_t item) {
    // A queue that asks for each next item follows the peeked one only when it is still chosen.
    if (next_ && !peeked_track_playing(item)) {
        return;
    }
    std::shared_ptr<CastSession> old, next;
    std::shared_ptr<Relay> old_relay, relay;
    std::shared_ptr<CastObserver> front;
    std::size_t count = 0;
    {
        std::lock_guard lk(mu_);
        if (stopped_ || skipping_ || item != index_ || !ahead_ || ahead_->item != item + 1) {
            return;
        }
        ++index_;
        old = std::exchange(current_, ahead_->session);
        old_relay = std::exchange(current_relay_, ahead_->relay);
        next = current_;
        relay = current_relay_;
        ahead_.reset();
        front = observer_;
        count = items_.size();
    }
    // What the old item still says is about media that no longer plays.
    old_relay->retire();
    relay->go_live();
    front->show_item(item + 1, count, next->media_url());
    if (auto st = next->follow_playing(); !st) {
        front->show_note(st.error().message());
    }
    old->retire();
}

bool CastQueue::peeked_track_playing(std::size_t item) {
    // Caller holds mu_.
    const auto handed_over = [&] {
        return !stopped_ && !skipping_ && item == index_ && ahead_ && ahead_->item == item + 1;
    };
    {
        std::lock_guard lk(mu_);
        if (!handed_over()) {
            return false;
        }
    }
    // The front end's choice moves now, to what it would choose at the end (on the old item's
    // poll thread, as the renderer's word came: that poll has nothing more to say).
    auto wanted = peek_.take();
    std::optional<Ahead> dropped;
    std::shared_ptr<CastSession> old;
    {
        std::lock_guard lk(mu_);
        if (!handed_over()) {
            return false;
        }
        if (wanted && same_cast(*wanted, ahead_->request)) {
            items_.resize(item + 1);
            items_.push_back(std::move(*wanted));
        } else {
            // Not what the window says now: its choice starts instead, as at any end.
            dropped = std::exchange(ahead_, std::nullopt);
            chosen_ = std::move(wanted);
            skipping_ = true;
            old = current_;
        }
    }
    if (!dropped) {
        return true;  // items_ holds it now: the hand-over stands as for a list
    }
    drop(*dropped);
    // Its Stop ends what the renderer plays (the dropped item); its end starts the chosen one.
    (void)old->stop();
    return false;
}

}  // namespace velza::cast
