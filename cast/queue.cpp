// The queue: one session per item, the next started when the current one ends.

#include "cast/queue.h"

#include <thread>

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
class CastQueue::Relay : public CastObserver {
  public:
    Relay(std::weak_ptr<CastQueue> queue, std::shared_ptr<CastObserver> front, std::size_t item)
        : queue_(std::move(queue)), front_(std::move(front)), item_(item) {}

    void show_status(const std::string& status) override { front_->show_status(status); }
    void show_position(const PlaybackPosition& p) override { front_->show_position(p); }
    void show_mute(bool muted) override { front_->show_mute(muted); }
    void show_seekable(bool seekable) override { front_->show_seekable(seekable); }
    void show_contact(bool lost) override { front_->show_contact(lost); }
    void show_volume(int level) override { front_->show_volume(level); }
    void follow_volume(int level) override { front_->follow_volume(level); }
    void show_note(const std::string& text) override { front_->show_note(text); }
    void show_unlisted_type(const std::string& type, bool transcodable) override {
        front_->show_unlisted_type(type, transcodable);
    }
    void show_transcode_choice(const std::string& text) override {
        front_->show_transcode_choice(text);
    }
    void show_restarted(std::chrono::seconds at) override { front_->show_restarted(at); }
    void show_resumed() override { front_->show_resumed(); }
    void show_item(std::size_t index, std::size_t count, const std::string& url) override {
        front_->show_item(index, count, url);
    }
    void show_item_failed(std::size_t index, const Error& error) override {
        front_->show_item_failed(index, error);
    }
    void cast_ended(EndReason why) override {
        if (auto q = queue_.lock()) {
            q->item_ended(item_, why);
        } else {
            front_->cast_ended(why);
        }
    }

  private:
    std::weak_ptr<CastQueue> queue_;
    std::shared_ptr<CastObserver> front_;
    std::size_t item_;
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

Result<std::shared_ptr<CastQueue>> CastQueue::prepare_following(CastRequest first, NextItem next) {
    auto q = prepare({std::move(first)});
    if (q) {
        (*q)->next_ = std::move(next);
    }
    return q;
}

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
        relay = std::make_shared<Relay>(weak_from_this(), observer, 0);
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
    return s->stop();
}

void CastQueue::abandon() {
    std::shared_ptr<CastSession> s;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        s = current_;
    }
    s->cancel_start();
    s->abandon();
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
        // Asked outside the lock: the front end may take its time (and look at its files).
        auto wanted = next_();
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
    CastRequest request;
    std::size_t count = 0;
    {
        std::lock_guard lk(mu_);
        request = items_[item];
        count = items_.size();
    }
    auto next = CastSession::prepare(std::move(request));
    Status st;
    if (next) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) {
                return;
            }
            current_ = *next;
        }
        take_item(**next, item);
        st = (*next)->serve(std::make_shared<Relay>(weak_from_this(), front, item));
        if (st) {
            // Its URL is final once it is served (serve may move it to another port).
            front->show_item(item, count, (*next)->media_url());
            st = (*next)->play();
        }
    } else {
        st = std::unexpected(next.error());
    }
    if (!st) {
        // An item that cannot be cast is passed over with a word; the queue goes on.
        front->show_note(st.error().message());
        front->show_item_failed(item, st.error());
        if (next) {
            {
                std::lock_guard lk(mu_);
                skipping_ = true;
            }
            (*next)->abandon();  // its end comes back through its relay and moves on
        } else {
            item_ended(item, EndReason::MediaEnded);
        }
    }
}

}  // namespace velza::cast
