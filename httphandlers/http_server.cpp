// HttpServer: opens the listener, starts the event threads over it, and stops them all at once.

#include "httphandlers/http_server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/signals.h"
#include "base/text.h"
#include "httphandlers/server_core.h"

namespace velza::httphandlers {

// ---- ServerCore ----

void ServerCore::track(const std::shared_ptr<ByteStream>& s) {
    std::unique_lock lk(mu);
    if (closed) {
        lk.unlock();
        s->close();
        return;
    }
    active.insert(s);
}

void ServerCore::untrack(const std::shared_ptr<ByteStream>& s) {
    std::lock_guard lk(mu);
    active.erase(s);
}

void ServerCore::forget_peer(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    if (auto it = peers.find(peer); it != peers.end() && --it->second == 0) {
        peers.erase(it);
    }
}

// ---- HttpServer ----

HttpServer::HttpServer(std::string addr, Handler handler, std::size_t body_limit)
    : addr_(std::move(addr)), handler_(std::move(handler)) {
    options_.body_limit = body_limit;
}

HttpServer::HttpServer(std::string addr, Handler handler, ServerOptions options)
    : addr_(std::move(addr)), handler_(std::move(handler)), options_(std::move(options)) {}

HttpServer::~HttpServer() {
    close();
}

Status HttpServer::listen() {
    ignore_sigpipe();
    {
        std::lock_guard lk(mu_);
        if (closed_) {
            return {};
        }
    }
    auto fd = open_listener(addr_);
    if (!fd) {
        return fail(fd.error());
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
        if (ss.ss_family == AF_INET) {
            port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        }
    }
    auto core = std::make_shared<ServerCore>();
    core->handler = handler_;
    core->options = options_;
    const int listener = fd->get();
    core->listen_fd = std::move(*fd);
    const unsigned threads = options_.threads ? options_.threads : machine_cores();
    const unsigned capacity = connection_capacity(2 * threads);
    core->total = options_.total ? std::min(options_.total, capacity) : capacity;
    // The reserve: what strangers may never take from the preferred peers.
    const unsigned reserve = std::max(8u, core->total * options_.reserve_percent / 100);
    core->stranger_total =
        options_.preferred ? core->total - std::min(reserve, core->total) : core->total;
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->core = core.get();
        loop->weak_core = core;
        loop->ep.reset(::epoll_create1(EPOLL_CLOEXEC));
        loop->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (loop->ep.get() < 0 || loop->wake_fd.get() < 0) {
            return fail("listen tcp " + addr_ +
                        ": cannot start the server: " + errno_reason(errno));
        }
        // Every thread waits on the listener; the kernel wakes one of them per connection.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kListenerId;
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = kWakeId;
        if (::epoll_ctl(loop->ep.get(), EPOLL_CTL_ADD, listener, &ev) != 0 ||
            ::epoll_ctl(loop->ep.get(), EPOLL_CTL_ADD, loop->wake_fd.get(), &wake) != 0) {
            return fail("listen tcp " + addr_ +
                        ": cannot start the server: " + errno_reason(errno));
        }
        core->loops.push_back(std::move(loop));
    }
    std::unique_lock lk(mu_);
    if (closed_) {
        return {};  // the listener closes with the core
    }
    for (auto& loop : core->loops) {
        loop->thread = std::thread([core, l = loop.get()] { l->run(core); });
    }
    core_ = core;
    return {};
}

void HttpServer::adopt(UniqueFd fd, std::string peer) {
    std::shared_ptr<ServerCore> core;
    {
        std::lock_guard lk(mu_);
        core = core_;
    }
    if (!core) {
        return;  // the descriptor closes with its owner
    }
    const std::size_t k = core->next_adopter.fetch_add(1) % core->loops.size();
    core->loops[k]->adopt(std::move(fd), std::move(peer));
}

void HttpServer::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return listener_closed_; });
}

void HttpServer::close() {
    std::shared_ptr<ServerCore> core;
    {
        std::lock_guard lk(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        core = std::move(core_);
        if (!core) {
            listener_closed_ = true;
            cv_.notify_all();
            return;
        }
    }
    // The event threads end first: a listener shut down reads as ready, and they would only
    // spin on it.
    core->stopping.store(true, std::memory_order_release);
    for (auto& loop : core->loops) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(loop->wake_fd.get(), &one, sizeof one);
    }
    // New connections are refused from here on: shutdown ends the listening at once, while the
    // descriptor itself stays open (and its number unused) until no thread can be accepting on it.
    ::shutdown(core->listen_fd.get(), SHUT_RDWR);
    {
        std::lock_guard lk(mu_);
        listener_closed_ = true;
        cv_.notify_all();
    }
    // Requests blocked in a read of a stream or a transcoder return once their sources close.
    std::set<std::shared_ptr<ByteStream>> streams;
    {
        std::lock_guard lk(core->mu);
        core->closed = true;
        streams.swap(core->active);
    }
    for (const auto& s : streams) {
        s->close();
    }
    auto join = [core] {
        for (auto& loop : core->loops) {
            if (loop->thread.joinable()) {
                loop->thread.join();
            }
        }
    };
    if (tls_serving == core.get()) {
        // Called from one of our own request threads: that thread can only finish once its
        // request is over, so the rest of the stop goes on without us.
        std::thread(join).detach();
    } else {
        join();
    }
}

}  // namespace velza::httphandlers
