// The event loop: each event thread waits on its epoll set and moves each connection through its
// phases, with a handler per phase: reading a request (its head, then its body), waiting for a
// side thread's answer, sending the answer, waiting for a stream's next bytes. A connection that
// used up its turn goes to the back of the line, so one fast client holds up nobody; connections
// that stall where they may not are swept out.

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "httphandlers/reason_phrase.h"
#include "httphandlers/server_core.h"

namespace velza::httphandlers {

void Loop::wake(std::uint64_t id) {
    {
        std::lock_guard lk(wake_mu);
        woken.push_back(id);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd.get(), &one, sizeof one);
}

void Loop::adopt(UniqueFd fd, std::string peer) {
    {
        std::lock_guard lk(wake_mu);
        adopted.emplace_back(std::move(fd), std::move(peer));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd.get(), &one, sizeof one);
}

// Moves the connection along until it has to wait for the network or another thread.
void Loop::drive(Conn& c) {
    for (;;) {
        bool moved = false;
        switch (c.phase) {
            case Conn::Phase::reading_head:
            case Conn::Phase::reading_body:
                moved = on_reading(c);
                break;
            case Conn::Phase::sending:
                moved = on_sending(c);
                break;
            case Conn::Phase::aside:        // the side thread wakes it
            case Conn::Phase::stream_wait:  // the pump wakes it
            case Conn::Phase::closed:
                return;
        }
        if (!moved) {
            return;
        }
    }
}

// Reading phases: reads and parses; true once a request is complete (or refused) and its
// answer goes on from here.
bool Loop::on_reading(Conn& c) {
    for (;;) {
        if (!flush_out(c)) {
            return false;
        }
        if (parse_input(c)) {
            return c.phase != Conn::Phase::closed;
        }
        if (c.phase == Conn::Phase::closed) {
            return false;
        }
        if (!c.readable) {
            return false;  // drained: the next bytes come with an event
        }
        const ssize_t n = ::recv(c.fd.get(), scratch.data(), scratch.size(), 0);
        if (n > 0) {
            c.in.append(scratch.data(), static_cast<std::size_t>(n));
            // Less than asked for: the socket is empty now, and whatever comes next brings an
            // event of its own. Not asking again saves a call that would only say so, after
            // every request. A client that hung up right after its last bytes has had its one
            // event: its end must still be read.
            c.readable = c.hung_up || static_cast<std::size_t>(n) == scratch.size();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.readable = false;
            return false;
        }
        // The client is gone (or hung up before its request was whole).
        close_conn(c);
        return false;
    }
}

// Sends what waits in `out` while a request is read (an interim "100 Continue"); false when the
// connection failed and closed.
bool Loop::flush_out(Conn& c) {
    std::uint64_t budget = ~std::uint64_t{0};
    return c.out_sent >= c.out.size() || send_out(c, budget, false) != Progress::cut;
}

// Takes what `in` holds of the request; true once it is whole and dispatched (or refused).
bool Loop::parse_input(Conn& c) {
    if (!c.reader) {
        c.reader.emplace(core->options.body_limit);
    }
    for (;;) {
        const std::size_t before = c.in.size();
        const RequestReader::Step step = c.reader->take(c.in);
        if (c.phase == Conn::Phase::reading_body && c.in.size() < before) {
            c.body_seen += before - c.in.size();
            c.body_moved = Clock::now();
        }
        switch (step) {
            case RequestReader::Step::more:
                return false;
            case RequestReader::Step::head:
                if (!on_head(c)) {
                    return true;  // refused: the refusal is the answer
                }
                continue;
            case RequestReader::Step::refused:
                c.req = std::move(c.reader->request());
                c.req.peer = c.peer;
                fail(c, c.reader->refusal());
                return true;
            case RequestReader::Step::complete:
                c.req = std::move(c.reader->request());
                c.req.peer = c.peer;
                dispatch(c);
                return true;
        }
    }
}

// The head of a request is in: it is judged before any of its body is read or "100 Continue"
// is sent, so that a peer the routes refuse never gets the server to hold a body for it.
// False when the request is refused (or the connection failed).
bool Loop::on_head(Conn& c) {
    Request& head = c.reader->request();
    head.peer = c.peer;
    if (core->options.check_head) {
        Response refusal;
        const auto limit = core->options.check_head(head, refusal);
        if (!limit) {
            c.req = std::move(head);
            c.keep_alive = false;
            c.in.clear();
            (void)c.reader->take_continue();
            start_answer(c, refusal);
            return false;
        }
        c.reader->set_body_limit(*limit);
    }
    if (c.reader->reading_body()) {
        c.phase = Conn::Phase::reading_body;
        c.since = Clock::now();
        c.body_moved = c.since;
        c.body_seen = 0;
    }
    if (c.reader->take_continue()) {
        // Sent like any answer, whatever room the socket has now: the reading phase sends it
        // before it reads on.
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        return flush_out(c);
    }
    return true;
}

void Loop::dispatch(Conn& c) {
    const auto connection = c.req.header("Connection");
    c.keep_alive = c.req.version == "HTTP/1.1" ? !lists_token(connection, "close")
                                               : lists_token(connection, "keep-alive");
    if (core->options.may_block && core->options.may_block(c.req)) {
        auto job = std::make_shared<AsideJob>();
        job->req = c.req;
        c.job = job;
        c.phase = Conn::Phase::aside;
        Loop* self = this;
        const std::uint64_t id = c.id;
        // The core outlives its loops' threads and every side job: each holds it.
        auto held = weak_core.lock();
        ServerCore::run_aside(held, [core = held, self, id, job] {
            core->handler(job->req, job->resp);
            job->done = true;
            self->wake(id);
        });
        return;
    }
    Response resp;
    {
        ServingScope scope(core);
        core->handler(c.req, resp);
    }
    start_answer(c, resp);
}

// A request that cannot be served: a plain answer, and the connection ends after it.
void Loop::fail(Conn& c, int status) {
    Response resp;
    resp.error(status, std::to_string(status) + " " + reason_phrase(status));
    c.keep_alive = false;
    if (c.req.version.empty()) {
        c.req.version = "HTTP/1.1";
    }
    c.req.method = "GET";
    c.in.clear();
    start_answer(c, resp);
}

// The sending phase; true once the answer is over and the connection reads the next request.
bool Loop::on_sending(Conn& c) {
    std::uint64_t budget = kTurnBytes;
    for (;;) {
        Progress p = Progress::done;
        if (c.out_sent < c.out.size()) {
            p = send_out(c, budget, !std::holds_alternative<NoBodySender>(c.sender));
        }
        if (p == Progress::done) {
            p = send_body(c, budget);
        }
        switch (p) {
            case Progress::done:
                finish_answer(c);
                return c.phase == Conn::Phase::reading_head;
            case Progress::turn:
                if (!c.queued) {
                    c.queued = true;
                    ready.push_back(c.id);
                }
                return false;
            case Progress::waiting:
                c.phase = Conn::Phase::stream_wait;
                return false;
            case Progress::blocked:
            case Progress::cut:
                return false;
        }
    }
}

// A wake-up from another thread: a side thread's answer is ready, or a stream has bytes.
void Loop::on_woken(std::uint64_t id) {
    if (id == kEvictStranger) {
        (void)evict_stranger();
        return;
    }
    auto it = conns.find(id);
    if (it == conns.end()) {
        return;
    }
    Conn& c = *it->second;
    if (c.phase == Conn::Phase::aside && c.job && c.job->done) {
        auto job = std::move(c.job);
        start_answer(c, job->resp);
        drive(c);
    } else if (c.phase == Conn::Phase::stream_wait) {
        c.phase = Conn::Phase::sending;
        drive(c);
    }
}

void Loop::close_conn(Conn& c) {
    if (c.phase == Conn::Phase::closed) {
        return;
    }
    release_body(c);
    c.phase = Conn::Phase::closed;
    c.fd.reset();  // leaves the epoll set with it
    if (c.bounded) {
        core->forget_peer(c.peer);
    }
    if (!c.preferred) {
        core->strangers.fetch_sub(1, std::memory_order_relaxed);
    }
    const std::size_t open = core->open.fetch_sub(1, std::memory_order_relaxed) - 1;
    dead.push_back(c.id);
    std::size_t peak = core->peak.load(std::memory_order_relaxed);
    if (peak >= 64 && open <= peak / 4 &&
        core->peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) {
        // A load has come and gone: what its connections held lies free in the heaps of the
        // event threads; giving it back keeps the resident size where it started.
        ::malloc_trim(0);
    }
}

// Closes connections that sat too long without a complete request header, or whose request
// body comes slower than the minimum rate.
void Loop::sweep(Clock::time_point now) {
    const auto& o = core->options;
    for (auto& [id, cp] : conns) {
        Conn& c = *cp;
        if (c.phase == Conn::Phase::reading_body) {
            // A body falls behind when nothing of it came for a header's time, or when all of it
            // came slower than the minimum rate (one byte now and then).
            const auto allowed = o.header_timeout + std::chrono::milliseconds(
                                                        c.body_seen * 1000 /
                                                        std::max<std::size_t>(o.body_min_rate, 1));
            if (now - c.body_moved > o.header_timeout || now - c.since > allowed) {
                close_conn(c);
            }
            continue;
        }
        if (c.phase != Conn::Phase::reading_head || now - c.since <= o.header_timeout) {
            continue;
        }
        // The end of the last answer may still sit in the socket, unread by a renderer that
        // paused: the wait for the next request starts once it has been taken.
        int unsent = 0;
        if (::ioctl(c.fd.get(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            c.since = now;
            continue;
        }
        close_conn(c);
    }
}

void Loop::run(const std::shared_ptr<ServerCore>& self) {
    using namespace std::chrono_literals;
    const auto tick = std::min<std::chrono::milliseconds>(
        250ms, std::max<std::chrono::milliseconds>(self->options.header_timeout / 4, 10ms));
    auto next_sweep = Clock::now() + tick;
    std::vector<epoll_event> events(256);
    auto bury = [&] {
        for (const std::uint64_t id : dead) {
            conns.erase(id);
        }
        dead.clear();
    };
    while (!self->stopping.load(std::memory_order_acquire)) {
        // A thread without connections has nothing to look after: it sleeps until one comes,
        // so an idle server wakes nobody.
        const int timeout = !ready.empty() ? 0
                            : conns.empty() && !accept_paused_until
                                ? -1
                                : static_cast<int>(tick.count());
        const int n =
            ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (self->stopping.load(std::memory_order_acquire)) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListenerId) {
                accept_some();
                continue;
            }
            if (id == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wake_fd.get(), &count, sizeof count);
                std::vector<std::uint64_t> ids;
                std::vector<std::pair<UniqueFd, std::string>> newcomers;
                {
                    std::lock_guard lk(wake_mu);
                    ids.swap(woken);
                    newcomers.swap(adopted);
                }
                for (auto& [fd, peer] : newcomers) {
                    const bool loopback = loopback_peer(peer);
                    (void)admit(std::move(fd), std::move(peer), loopback);
                }
                for (const std::uint64_t w : ids) {
                    on_woken(w);
                }
                continue;
            }
            auto it = conns.find(id);
            if (it == conns.end()) {
                continue;
            }
            Conn& c = *it->second;
            const std::uint32_t ev = events[i].events;
            if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                c.readable = true;
            }
            if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                c.hung_up = true;
            }
            if ((c.phase == Conn::Phase::aside || c.phase == Conn::Phase::stream_wait) &&
                (ev & (EPOLLHUP | EPOLLERR))) {
                close_conn(c);  // nobody is left to answer
                continue;
            }
            if (c.queued) {
                continue;  // its turn comes from the line
            }
            drive(c);
        }
        // Those that used up their turn go on, each once, in the order they stopped.
        for (std::size_t k = ready.size(); k > 0 && !ready.empty(); --k) {
            const std::uint64_t id = ready.front();
            ready.pop_front();
            auto it = conns.find(id);
            if (it == conns.end()) {
                continue;
            }
            it->second->queued = false;
            drive(*it->second);
        }
        bury();
        const auto now = Clock::now();
        if (accept_paused_until && now >= *accept_paused_until) {
            resume_accepting(now);
        }
        if (now >= next_sweep) {
            next_sweep = now + tick;
            sweep(now);
            bury();
        }
    }
    for (auto& [id, c] : conns) {
        if (c->phase != Conn::Phase::closed) {
            ::shutdown(c->fd.get(), SHUT_RDWR);
            close_conn(*c);
        }
    }
    conns.clear();
    dead.clear();
    ready.clear();
}

}  // namespace velza::httphandlers
