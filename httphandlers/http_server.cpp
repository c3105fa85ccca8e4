// The HTTP server facility: a few event threads, each with an epoll set of its own, read requests
// (headers, a bounded body), hand them to one handler, and send the answer as its body kind asks:
// memory with send, a file or ranges of one with sendfile straight from the page cache, a stream
// as it arrives. A file goes out in as large pieces as the socket takes, so one fast client costs
// a few system calls per megabyte, and each connection gets a bounded turn before the others.

#include "httphandlers/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/signals.h"
#include "base/text.h"
#include "httphandlers/http_date.h"
#include "httphandlers/request_reader.h"

namespace velza::httphandlers {
const Error kErrAddressInUse(errno_reason(EADDRINUSE));

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// ---- Response ----

void Response::set(std::string_view name, std::string value) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (iequals(it->first, name)) {
            it->first = name;
            it->second = std::move(value);
            headers.erase(std::remove_if(std::next(it), headers.end(),
                                         [&](const auto& h) { return iequals(h.first, name); }),
                          headers.end());
            return;
        }
    }
    headers.emplace_back(name, std::move(value));
}

void Response::del(std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return iequals(h.first, name); }),
                  headers.end());
}

std::optional<std::string> Response::get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

void Response::body_bytes(std::string bytes) {
    auto keep = std::make_shared<const std::string>(std::move(bytes));
    const char* data = keep->data();
    const std::size_t len = keep->size();
    body_view(std::move(keep), data, len);
}

void Response::body_view(std::shared_ptr<const void> keep, const char* data, std::size_t len) {
    discard_body();
    body_ = Bytes{std::move(keep), data, len};
}

void Response::body_file(int fd, FileSpan span) {
    discard_body();
    body_ = File{fd, span};
}

void Response::body_pieces(int fd, std::vector<BodyPiece> pieces) {
    discard_body();
    body_ = Pieces{fd, std::move(pieces)};
}

void Response::body_head(std::uint64_t length) {
    discard_body();
    body_ = Head{length};
}

void Response::body_stream(std::shared_ptr<ByteStream> stream, std::function<void()> done) {
    discard_body();
    body_ = Stream{std::move(stream), std::move(done), std::nullopt};
}

void Response::body_stream(std::shared_ptr<ByteStream> stream, std::uint64_t length,
                           std::function<void()> done) {
    discard_body();
    body_ = Stream{std::move(stream), std::move(done), length};
}

void Response::body_none() {
    discard_body();
    body_ = None{};
}

void Response::error(int code, const std::string& text) {
    del("Content-Length");
    set("Content-Type", "text/plain; charset=utf-8");
    set("X-Content-Type-Options", "nosniff");
    status = code;
    body_bytes(text + "\n");
}

void Response::discard_body() {
    if (auto* f = std::get_if<File>(&body_); f && f->fd >= 0) {
        ::close(f->fd);
        f->fd = -1;
    } else if (auto* p = std::get_if<Pieces>(&body_); p && p->fd >= 0) {
        ::close(p->fd);
        p->fd = -1;
    } else if (auto* s = std::get_if<Stream>(&body_); s && s->done) {
        auto done = std::move(s->done);
        s->done = nullptr;
        done();
    }
    body_ = Bytes{};
}

Response::~Response() {
    discard_body();
}

// ---- Mux ----

void Mux::handle(const std::string& path, Handler h, bool may_block) {
    auto route = std::make_shared<const Route>(Route{std::move(h), may_block});
    std::lock_guard lk(mu_);
    routes_[path] = std::move(route);
}

void Mux::serve_http(const Request& req, Response& resp) const {
    std::shared_ptr<const Route> route;
    {
        std::lock_guard lk(mu_);
        if (auto it = routes_.find(req.path); it != routes_.end()) {
            route = it->second;
        }
    }
    if (!route || !route->handler) {
        resp.error(404, "404 page not found");
        return;
    }
    route->handler(req, resp);
}

bool Mux::route_may_block(const Request& req) const {
    std::lock_guard lk(mu_);
    auto it = routes_.find(req.path);
    return it != routes_.end() && it->second->may_block;
}

// ---- addresses ----

Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
    const std::string a(addr);
    auto bad = [&](const std::string& why) { return fail("address " + a + ": " + why); };
    if (a.empty()) {
        return bad("missing port in address");
    }
    std::string host;
    std::string port;
    if (a[0] == '[') {
        const auto close = a.find(']');
        if (close == std::string::npos) {
            return bad("missing ']' in address");
        }
        if (close + 1 >= a.size() || a[close + 1] != ':') {
            return bad("missing port in address");
        }
        host = a.substr(1, close - 1);
        port = a.substr(close + 2);
    } else {
        const auto colon = a.rfind(':');
        if (colon == std::string::npos) {
            return bad("missing port in address");
        }
        host = a.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            return bad("too many colons in address");
        }
        port = a.substr(colon + 1);
    }
    return std::pair{host, port};
}

// ---- the server core ----

namespace {

// What one connection sends before the other connections of its thread get their turn: large
// enough that a single fast client costs a handful of system calls per megabyte, small enough
// that a thousand clients on one thread each wait a few milliseconds at most.
constexpr std::uint64_t kTurn = 4u << 20;
// A file answer at least this long is corked while it is sent: the stack then builds every
// packet full instead of sending what each sendfile call leaves at its end, which on a fast link
// costs a third less CPU per byte. Shorter answers (a renderer's 64 KiB ranges) leave with their
// header through MSG_MORE alone, which saves the two system calls of the cork.
constexpr std::uint64_t kCorkAt = 256 * 1024;
// Connections one thread takes from the listener before it looks at its other work.
constexpr int kAcceptBatch = 16;

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = ~std::uint64_t{0};

// The server whose request the current thread is serving: a stop from inside a handler (a
// front end reacting to the renderer's last event) must not wait for its own thread.
thread_local const void* tls_serving = nullptr;

struct ServingScope {
    explicit ServingScope(const void* c) : prev(tls_serving) { tls_serving = c; }
    ~ServingScope() { tls_serving = prev; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
    const void* prev;
};

// The numeric form of a client address; whether it is this machine's loopback.
std::pair<std::string, bool> peer_of(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!sa) {
        return {"", false};
    }
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return {buf, (ntohl(in->sin_addr.s_addr) >> 24) == 127};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
            return {buf, (ntohl(v4.s_addr) >> 24) == 127};
        }
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return {buf, IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)};
    }
    return {"", false};
}

const char* reason_phrase(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

}  // namespace

struct Loop;

// A stream body. A pump thread reads the stream (its reads block) into a bounded buffer; the
// event thread takes from the buffer and leaves the connection waiting while it is empty, so a
// slow source holds no event thread and a client that stops reading holds at most the buffer.
struct StreamCtx {
    static constexpr std::size_t kBuffer = 256 * 1024;
    static constexpr std::size_t kChunk = 64 * 1024;

    std::shared_ptr<struct ServerCore> core;
    Loop* loop = nullptr;
    std::uint64_t conn_id = 0;
    std::shared_ptr<ByteStream> stream;
    std::function<void()> done;  // the pump's alone once it runs

    std::mutex mu;
    std::condition_variable room;
    std::string buf;         // guarded by mu; bytes from `head` on are still to send
    std::size_t head = 0;    // guarded by mu
    bool ended = false;      // guarded by mu: the stream is over (failed: with an error)
    bool failed = false;     // guarded by mu
    bool abandoned = false;  // guarded by mu: the answer is over, the client is gone
};

// A request whose handler may block runs on a side thread; the connection waits meanwhile.
struct AsideJob {
    Request req;
    Response resp;
    std::atomic<bool> done = false;
};

// One connection; owned and touched by its event thread alone.
struct Conn {
    // head: reading a request (its header, then any body).
    enum class Phase { head, aside, sending, stream_wait, closed };

    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    bool bounded = true;  // counts against the per-address limit (not loopback)
    Phase phase = Phase::head;
    std::chrono::steady_clock::time_point since;  // accepted, or the last answer ended
    std::string in;                               // read and not yet taken
    bool readable = true;  // the socket may hold unread bytes (false: drained since the last event)
    bool hung_up = false;  // the client's end has come (or the connection failed)
    std::optional<RequestReader> reader;

    // The request being answered.
    Request req;
    bool keep_alive = true;

    // The answer being sent: `out`, then the body.
    std::string out;
    std::size_t out_sent = 0;
    Response::Body body = Response::None{};
    bool body_follows = false;  // the body's bytes go out after `out`
    std::uint64_t pos = 0;      // bytes view: sent; file: next offset; pieces: offset in piece
    std::size_t piece = 0;      // pieces: the piece being sent
    std::shared_ptr<StreamCtx> stream;
    bool chunked_out = false;
    std::uint64_t stream_sent = 0;
    std::optional<std::uint64_t> stream_length;  // announced by the answer
    bool stream_over = false;                    // the last chunk is in `out`
    bool close_after = false;
    bool corked = false;
    std::shared_ptr<AsideJob> job;
    bool in_ready = false;
};

// One event thread: its epoll set, its connections, and a line of wake-ups from other threads
// (a side thread's answer is ready, a stream has bytes).
struct Loop {
    struct ServerCore* core = nullptr;
    std::weak_ptr<struct ServerCore> weak_core;
    int ep = -1;
    int wake_fd = -1;
    std::thread thread;

    std::mutex wake_mu;
    std::vector<std::uint64_t> woken;  // guarded by wake_mu

    // The loop thread's alone.
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::deque<std::uint64_t> ready;  // connections that used their turn with more to send
    std::vector<std::uint64_t> dead;
    std::uint64_t next_id = 1;
    // What one read takes: a request header fits whole, and fifteen threads keep little memory.
    std::vector<char> scratch = std::vector<char>(16 * 1024);

    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() {
        if (ep >= 0) {
            ::close(ep);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    void wake(std::uint64_t id) {
        {
            std::lock_guard lk(wake_mu);
            woken.push_back(id);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    void run(const std::shared_ptr<ServerCore>& self);
    void accept_some();
    void drive(Conn& c);
    bool take_input(Conn& c);
    void parse_input(Conn& c);
    void dispatch(Conn& c);
    void start_answer(Conn& c, Response& resp);
    bool send_some(Conn& c);
    void finish_answer(Conn& c);
    void fail(Conn& c, int status);
    void close_conn(Conn& c);
    void release_body(Conn& c);
    void sweep(std::chrono::steady_clock::time_point now);
};

struct ServerCore {
    Handler handler;
    ServerOptions options;
    unsigned total = 0;  // connections at once, all threads together
    int listen_fd = -1;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<bool> stopping = false;
    std::atomic<std::size_t> open = 0;  // connections, all threads together
    std::atomic<std::size_t> peak = 0;  // the height of the load since the memory was last trimmed

    std::mutex peers_mu;
    std::map<std::string, unsigned, std::less<>> peers;  // connections per address; peers_mu

    std::mutex mu;
    std::set<std::shared_ptr<ByteStream>> active;  // guarded by mu
    bool closed = false;                           // guarded by mu

    // Side threads for handlers that may block: at most kSideThreads at once, the rest wait in
    // line; a side thread ends when the line is empty, so none is left over after a burst.
    static constexpr int kSideThreads = 8;
    std::mutex side_mu;
    std::deque<std::function<void()>> side_queue;  // guarded by side_mu
    int side_running = 0;                          // guarded by side_mu

    ServerCore() = default;
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;
    ~ServerCore() {
        if (listen_fd >= 0) {
            ::close(listen_fd);
        }
    }

    void track(const std::shared_ptr<ByteStream>& s) {
        std::unique_lock lk(mu);
        if (closed) {
            lk.unlock();
            s->close();
            return;
        }
        active.insert(s);
    }
    void untrack(const std::shared_ptr<ByteStream>& s) {
        std::lock_guard lk(mu);
        active.erase(s);
    }
    void forget_peer(const std::string& peer) {
        std::lock_guard lk(peers_mu);
        if (auto it = peers.find(peer); it != peers.end() && --it->second == 0) {
            peers.erase(it);
        }
    }

    void run_aside(std::shared_ptr<ServerCore> self, std::function<void()> task);
};

void ServerCore::run_aside(std::shared_ptr<ServerCore> self, std::function<void()> task) {
    std::lock_guard lk(side_mu);
    side_queue.push_back(std::move(task));
    if (side_running >= kSideThreads) {
        return;
    }
    ++side_running;
    std::thread([self = std::move(self)] {
        ServingScope scope(self.get());
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lk(self->side_mu);
                if (self->side_queue.empty()) {
                    --self->side_running;
                    return;
                }
                next = std::move(self->side_queue.front());
                self->side_queue.pop_front();
            }
            next();
        }
    }).detach();
}

namespace {

void pump_stream(const std::shared_ptr<StreamCtx>& c) {
    ServingScope scope(c->core.get());
    std::vector<char> chunk(StreamCtx::kChunk);
    for (;;) {
        {
            std::unique_lock lk(c->mu);
            c->room.wait(
                lk, [&] { return c->abandoned || c->buf.size() - c->head < StreamCtx::kBuffer; });
            if (c->abandoned) {
                break;
            }
        }
        auto n = c->stream->read(chunk.data(), chunk.size());
        bool over = false;
        {
            std::lock_guard lk(c->mu);
            if (c->head > 0 && c->head == c->buf.size()) {
                c->buf.clear();
                c->head = 0;
            } else if (c->head >= StreamCtx::kBuffer) {
                c->buf.erase(0, c->head);
                c->head = 0;
            }
            if (!n) {
                c->ended = c->failed = true;
            } else if (*n == 0) {
                c->ended = true;
            } else {
                c->buf.append(chunk.data(), *n);
            }
            over = c->ended || c->abandoned;
        }
        c->loop->wake(c->conn_id);
        if (over) {
            break;
        }
    }
    c->core->untrack(c->stream);
    if (c->done) {
        auto done = std::move(c->done);
        c->done = nullptr;
        done();
    }
}

// Whether the status forbids a body (and its Content-Length).
bool bodiless_status(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

void Loop::release_body(Conn& c) {
    if (auto* f = std::get_if<Response::File>(&c.body); f && f->fd >= 0) {
        ::close(f->fd);
        f->fd = -1;
    } else if (auto* p = std::get_if<Response::Pieces>(&c.body); p && p->fd >= 0) {
        ::close(p->fd);
        p->fd = -1;
    } else if (auto* s = std::get_if<Response::Stream>(&c.body); s && s->done) {
        // Never started: nobody else will end it.
        auto done = std::move(s->done);
        s->done = nullptr;
        done();
    }
    c.body = Response::None{};
    if (c.stream) {
        bool running = false;
        {
            std::lock_guard lk(c.stream->mu);
            running = !c.stream->ended;
            c.stream->abandoned = true;
            c.stream->room.notify_all();
        }
        // A pump blocked in a read returns once its source is closed; it finishes the answer.
        if (running) {
            c.stream->stream->close();
        }
        c.stream.reset();
    }
    c.job.reset();
}

void Loop::close_conn(Conn& c) {
    if (c.phase == Conn::Phase::closed) {
        return;
    }
    release_body(c);
    c.phase = Conn::Phase::closed;
    ::close(c.fd);  // leaves the epoll set with it
    c.fd = -1;
    if (c.bounded) {
        core->forget_peer(c.peer);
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

void Loop::accept_some() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        const int fd = ::accept4(core->listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // none left (or the listener is gone)
        }
        auto [peer, loopback] = peer_of(reinterpret_cast<const sockaddr*>(&ss));
        const bool bounded = !loopback;
        const std::size_t open = core->open.fetch_add(1, std::memory_order_relaxed) + 1;
        if (open > core->total) {
            core->open.fetch_sub(1, std::memory_order_relaxed);
            ::close(fd);
            continue;
        }
        for (std::size_t peak = core->peak.load(std::memory_order_relaxed);
             open > peak &&
             !core->peak.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
        }
        if (bounded) {
            std::lock_guard lk(core->peers_mu);
            unsigned& held = core->peers[peer];
            if (core->options.per_address && held >= core->options.per_address) {
                if (held == 0) {
                    core->peers.erase(peer);
                }
                core->open.fetch_sub(1, std::memory_order_relaxed);
                ::close(fd);
                continue;
            }
            ++held;
        }
        // Small answers (a callback's 200) leave at once; a file's header waits for its first
        // bytes through MSG_MORE instead.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Conn>();
        c->id = next_id++;
        c->fd = fd;
        c->peer = std::move(peer);
        c->bounded = bounded;
        c->since = std::chrono::steady_clock::now();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c->id;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            if (bounded) {
                core->forget_peer(c->peer);
            }
            core->open.fetch_sub(1, std::memory_order_relaxed);
            ::close(fd);
            continue;
        }
        conns.emplace(c->id, std::move(c));
        // Fairness between the threads: one that has just taken a connection lets the others
        // take the next ones, so that a burst spreads over the cores.
        if (core->loops.size() > 1) {
            return;
        }
    }
}

// Moves the connection along until it has to wait for the network or another thread.
void Loop::drive(Conn& c) {
    for (;;) {
        switch (c.phase) {
            case Conn::Phase::head:
                if (!take_input(c)) {
                    return;
                }
                break;
            case Conn::Phase::sending:
                if (!send_some(c)) {
                    return;
                }
                break;
            default:
                return;
        }
    }
}

// Reads and parses; true once the phase moved on (a request is complete).
bool Loop::take_input(Conn& c) {
    for (;;) {
        parse_input(c);
        if (c.phase != Conn::Phase::head) {
            // A request is complete, or refused: its answer goes on from here.
            return c.phase != Conn::Phase::closed;
        }
        if (!c.readable) {
            return false;  // drained: the next bytes come with an event
        }
        const ssize_t n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
        if (n > 0) {
            c.in.append(scratch.data(), static_cast<std::size_t>(n));
            // Less than asked for: the socket is empty now, and whatever comes next brings an
            // event of its own. Not asking again saves a call that would only say so, after
            // every request.
            // A client that hung up right after its last bytes has had its one event: its end
            // must still be read.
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

// Takes what `in` holds of the request, and answers it once it is whole.
void Loop::parse_input(Conn& c) {
    if (!c.reader) {
        c.reader.emplace(core->options.body_limit);
    }
    const RequestReader::Step step = c.reader->take(c.in);
    if (c.reader->take_continue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] const auto sent =
            ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
    if (step == RequestReader::Step::more) {
        return;
    }
    c.req = std::move(c.reader->request());
    c.req.peer = c.peer;
    if (step == RequestReader::Step::refused) {
        fail(c, c.reader->refusal());
        return;
    }
    dispatch(c);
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
        core->run_aside(held, [core = held, self, id, job] {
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

void Loop::start_answer(Conn& c, Response& resp) {
    const bool head = c.req.method == "HEAD";
    const bool bodiless = bodiless_status(resp.status);
    c.body = std::exchange(resp.body(), Response::Body{Response::None{}});
    c.pos = 0;
    c.piece = 0;
    c.stream_sent = 0;
    c.stream_length.reset();
    c.stream_over = false;
    c.chunked_out = false;
    c.close_after = !c.keep_alive;

    // The framing of the body: its length, chunks, or the end of the connection.
    std::optional<std::uint64_t> length;
    if (auto* b = std::get_if<Response::Bytes>(&c.body)) {
        length = b->len;
    } else if (auto* f = std::get_if<Response::File>(&c.body)) {
        length = f->span.length;
        c.pos = f->span.offset;
    } else if (auto* p = std::get_if<Response::Pieces>(&c.body)) {
        std::uint64_t total = 0;
        for (const auto& piece : p->pieces) {
            total += piece.bytes.size() + (piece.span ? piece.span->length : 0);
        }
        length = total;
    } else if (auto* h = std::get_if<Response::Head>(&c.body)) {
        length = h->length;
    } else if (auto* s = std::get_if<Response::Stream>(&c.body)) {
        length = s->length;
        c.stream_length = s->length;
        if (!length) {
            if (c.req.version == "HTTP/1.1") {
                c.chunked_out = true;
            } else {
                c.close_after = true;
            }
        }
    } else {
        // No body and no length: the end of the connection frames it (even for HEAD).
        c.close_after = true;
    }
    if (bodiless) {
        c.chunked_out = false;
    }

    std::string& out = c.out;
    out.clear();
    c.out_sent = 0;
    out += "HTTP/1.1 ";
    out += std::to_string(resp.status);
    out += ' ';
    out += reason_phrase(resp.status);
    out += "\r\n";
    if (lists_token(resp.get("Connection"), "close")) {
        c.close_after = true;
    }
    if (c.close_after) {
        out += "Connection: close\r\n";
    } else if (c.req.version != "HTTP/1.1") {
        out += "Connection: Keep-Alive\r\n";
    }
    if (!resp.has("Date")) {
        out += "Date: ";
        out += http_date(std::chrono::system_clock::now());
        out += "\r\n";
    }
    for (const auto& [k, v] : resp.headers) {
        if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) {
            continue;  // the framing is the server's
        }
        if (iequals(k, "Connection")) {
            continue;  // said above
        }
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!bodiless) {
        if (length) {
            out += "Content-Length: ";
            out += std::to_string(*length);
            out += "\r\n";
        } else if (c.chunked_out) {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    out += "\r\n";

    c.body_follows = !head && !bodiless && !std::holds_alternative<Response::Head>(c.body) &&
                     !std::holds_alternative<Response::None>(c.body);
    if (!c.body_follows) {
        release_body(c);
    } else if (auto* b = std::get_if<Response::Bytes>(&c.body); b && b->len <= 16 * 1024) {
        // A small body leaves with its header in one segment.
        out.append(b->data, b->len);
        c.body_follows = false;
        release_body(c);
    } else if (std::holds_alternative<Response::File>(c.body) ||
               std::holds_alternative<Response::Pieces>(c.body)) {
        if (length && *length >= kCorkAt) {
            const int on = 1;
            c.corked = ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
        }
    } else if (auto* s = std::get_if<Response::Stream>(&c.body)) {
        auto ctx = std::make_shared<StreamCtx>();
        ctx->core = weak_core.lock();
        ctx->loop = this;
        ctx->conn_id = c.id;
        ctx->stream = std::move(s->stream);
        ctx->done = std::move(s->done);
        s->done = nullptr;
        c.body = Response::None{};
        c.stream = ctx;
        core->track(ctx->stream);
        std::thread([ctx] { pump_stream(ctx); }).detach();
    }
    c.phase = Conn::Phase::sending;
}

// Sends what it can; true once the answer is over and the connection waits for the next
// request, false while it waits for the socket or the stream (or is closed).
bool Loop::send_some(Conn& c) {
    std::uint64_t budget = kTurn;
    // The outcome of one call that sends: true to go on, with its bytes counted in `done`;
    // false to stop here, the socket being full (an event says when it has room) or the
    // connection failed and closed.
    auto went = [&](ssize_t n, auto& done) {
        if (n < 0) {
            if (errno == EINTR) {
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                close_conn(c);
            }
            return false;
        }
        done += static_cast<std::remove_reference_t<decltype(done)>>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
        return true;
    };
    for (;;) {
        if (c.out_sent < c.out.size()) {
            const bool more = c.body_follows || (c.stream && !c.stream_over);
            if (!went(::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                             MSG_NOSIGNAL | (more ? MSG_MORE : 0)),
                      c.out_sent)) {
                return false;
            }
            continue;
        }
        c.out.clear();
        c.out_sent = 0;
        if (budget == 0) {
            if (!c.in_ready) {
                c.in_ready = true;
                ready.push_back(c.id);
            }
            return false;
        }
        if (c.stream) {
            if (c.stream_over) {
                finish_answer(c);
                return c.phase == Conn::Phase::head;
            }
            StreamCtx& s = *c.stream;
            bool ended = false;
            bool failed = false;
            {
                std::lock_guard lk(s.mu);
                const std::size_t n = std::min(StreamCtx::kChunk, s.buf.size() - s.head);
                if (n > 0) {
                    if (c.chunked_out) {
                        char size[20];
                        std::snprintf(size, sizeof size, "%zX\r\n", n);
                        c.out += size;
                    }
                    c.out.append(s.buf, s.head, n);
                    if (c.chunked_out) {
                        c.out += "\r\n";
                    }
                    s.head += n;
                    c.stream_sent += n;
                    s.room.notify_all();
                    continue;
                }
                ended = s.ended;
                failed = s.failed;
            }
            if (!ended) {
                c.phase = Conn::Phase::stream_wait;
                return false;
            }
            if (failed || (c.stream_length && c.stream_sent < *c.stream_length)) {
                // The client must be able to tell that it got less.
                close_conn(c);
                return false;
            }
            c.stream_over = true;
            if (c.chunked_out) {
                c.out = "0\r\n\r\n";
            }
            continue;
        }
        if (!c.body_follows) {
            finish_answer(c);
            return c.phase == Conn::Phase::head;
        }
        if (auto* b = std::get_if<Response::Bytes>(&c.body)) {
            if (c.pos >= b->len) {
                c.body_follows = false;
                continue;
            }
            if (!went(::send(c.fd, b->data + c.pos, b->len - c.pos, MSG_NOSIGNAL), c.pos)) {
                return false;
            }
            continue;
        }
        // What is left of a span of the file: of the file body (`pos` is the offset in the
        // file), or of a piece of a pieces body (`pos` is the offset in the piece, whose text
        // goes first).
        int file_fd = -1;
        std::uint64_t from = 0;
        std::uint64_t left = 0;
        if (auto* f = std::get_if<Response::File>(&c.body)) {
            file_fd = f->fd;
            from = c.pos;
            left = f->span.offset + f->span.length - c.pos;
        } else if (auto* p = std::get_if<Response::Pieces>(&c.body);
                   p && c.piece < p->pieces.size()) {
            const BodyPiece& piece = p->pieces[c.piece];
            if (c.pos < piece.bytes.size()) {
                c.out.assign(piece.bytes, c.pos, std::string::npos);
                c.pos = piece.bytes.size();
                continue;
            }
            const std::uint64_t in_span = c.pos - piece.bytes.size();
            const std::uint64_t span_len = piece.span ? piece.span->length : 0;
            if (in_span >= span_len) {
                ++c.piece;
                c.pos = 0;
                continue;
            }
            file_fd = p->fd;
            from = piece.span->offset + in_span;
            left = span_len - in_span;
        }
        if (left == 0) {
            c.body_follows = false;
            continue;
        }
        off_t off = static_cast<off_t>(from);
        const ssize_t n =
            ::sendfile(c.fd, file_fd, &off, static_cast<std::size_t>(std::min(left, budget)));
        if (n == 0) {
            // A file cut short under us: the client must be able to tell that it got less.
            close_conn(c);
            return false;
        }
        if (!went(n, c.pos)) {
            return false;
        }
    }
}

void Loop::finish_answer(Conn& c) {
    release_body(c);
    if (c.corked) {
        // Out goes the last part of the body.
        const int off = 0;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        c.corked = false;
    }
    c.out.clear();
    c.out_sent = 0;
    c.body_follows = false;
    if (c.close_after || core->stopping.load(std::memory_order_relaxed)) {
        // What the client still sends is not read; ending our side first lets the answer arrive
        // whole before the connection goes.
        ::shutdown(c.fd, SHUT_WR);
        close_conn(c);
        return;
    }
    c.req = Request{};
    c.phase = Conn::Phase::head;
    c.since = std::chrono::steady_clock::now();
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

// Closes connections that sat too long without a complete request header.
void Loop::sweep(std::chrono::steady_clock::time_point now) {
    for (auto& [id, cp] : conns) {
        Conn& c = *cp;
        if (c.phase != Conn::Phase::head || now - c.since <= core->options.header_timeout ||
            (c.reader && c.reader->reading_body())) {
            continue;
        }
        // The end of the last answer may still sit in the socket, unread by a renderer that
        // paused: the wait for the next request starts once it has been taken.
        int unsent = 0;
        if (::ioctl(c.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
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
    auto next_sweep = std::chrono::steady_clock::now() + tick;
    std::vector<epoll_event> events(256);
    while (!self->stopping.load(std::memory_order_acquire)) {
        // A thread without connections has nothing to look after: it sleeps until one comes,
        // so an idle server wakes nobody.
        const int timeout = !ready.empty()  ? 0
                            : conns.empty() ? -1
                                            : static_cast<int>(tick.count());
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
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
                [[maybe_unused]] const auto r = ::read(wake_fd, &count, sizeof count);
                std::vector<std::uint64_t> ids;
                {
                    std::lock_guard lk(wake_mu);
                    ids.swap(woken);
                }
                for (const std::uint64_t w : ids) {
                    auto it = conns.find(w);
                    if (it == conns.end()) {
                        continue;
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
            if (c.in_ready) {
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
            it->second->in_ready = false;
            drive(*it->second);
        }
        for (const std::uint64_t id : dead) {
            conns.erase(id);
        }
        dead.clear();
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep) {
            next_sweep = now + tick;
            sweep(now);
            for (const std::uint64_t id : dead) {
                conns.erase(id);
            }
            dead.clear();
        }
    }
    for (auto& [id, c] : conns) {
        if (c->phase != Conn::Phase::closed) {
            ::shutdown(c->fd, SHUT_RDWR);
            close_conn(*c);
        }
    }
    conns.clear();
    dead.clear();
    ready.clear();
}
namespace {

Result<int> open_listener(const std::string& addr) {
    auto hp = split_host_port(addr);
    if (!hp) {
        return fail_wrap("listen tcp " + addr, hp.error());
    }
    const auto& [host, port] = *hp;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                           &hints, &res);
    if (rc != 0 && host.empty()) {
        hints.ai_family = AF_INET;
        rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
    }
    if (rc != 0) {
        return fail("listen tcp " + addr + ": lookup " + host + ": " + ::gai_strerror(rc));
    }
    std::string err;
    bool in_use = false;  // the last failure was a port that another socket holds
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        in_use = false;
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) {
            err = "socket: " + errno_reason(errno);
            continue;
        }
        // A port that the previous cast left with connections in TIME_WAIT is free for us.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ai->ai_family == AF_INET6 && host.empty()) {
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            const int e = errno;
            in_use = e == EADDRINUSE;
            err = "bind: " + errno_reason(e);
            ::close(fd);
            fd = -1;
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            // Two reusable sockets may both bind a port that neither listens on yet; the second
            // to listen is the one that finds it taken.
            const int e = errno;
            in_use = e == EADDRINUSE;
            err = "listen: " + errno_reason(e);
            ::close(fd);
            fd = -1;
            continue;
        }
        break;
    }
    ::freeaddrinfo(res);
    if (fd < 0 && in_use) {
        // The same text as below, with the cause one can tell apart: the caller may move to
        // another port.
        return fail_wrap("listen tcp " + addr + ": " + err.substr(0, err.find(':')),
                         kErrAddressInUse);
    }
    if (fd < 0) {
        return fail("listen tcp " + addr + ": " + err);
    }
    return fd;
}

// The cores of the machine, as nginx counts them for "worker_processes auto". Not the cores this
// process is pinned to: a machine busy with other work hands out its time per thread, and a
// server with fewer threads than the machine has cores falls behind its share.
unsigned machine_cores() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online)
                      : std::max(1u, std::thread::hardware_concurrency());
}

// Raises the descriptor limit to what the system allows this process and gives the number of
// connections that leaves room for: each takes a socket, an answer from a file one more, and
// the rest of the program keeps some for itself.
unsigned connection_capacity() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return 1000;
    }
    if (rl.rlim_cur != RLIM_INFINITY &&
        (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
        rlimit raised = rl;
        raised.rlim_cur =
            rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rl = raised;
        }
    }
    constexpr rlim_t kReserve = 1024;
    const rlim_t cur = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : rl.rlim_cur;
    const rlim_t cap = cur > 2 * kReserve ? cur - kReserve : cur / 2;
    return static_cast<unsigned>(std::min<rlim_t>(cap, 1 << 20));
}

}  // namespace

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
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
        if (ss.ss_family == AF_INET) {
            port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        }
    }
    auto core = std::make_shared<ServerCore>();
    core->handler = handler_;
    core->options = options_;
    core->listen_fd = *fd;
    const unsigned capacity = connection_capacity();
    core->total = options_.total ? std::min(options_.total, capacity) : capacity;
    const unsigned threads = options_.threads ? options_.threads : machine_cores();
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->core = core.get();
        loop->weak_core = core;
        loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (loop->ep < 0 || loop->wake_fd < 0) {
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
        if (::epoll_ctl(loop->ep, EPOLL_CTL_ADD, *fd, &ev) != 0 ||
            ::epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake_fd, &wake) != 0) {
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
        [[maybe_unused]] const auto n = ::write(loop->wake_fd, &one, sizeof one);
    }
    // New connections are refused from here on: shutdown ends the listening at once, while the
    // descriptor itself stays open (and its number unused) until no thread can be accepting on it.
    ::shutdown(core->listen_fd, SHUT_RDWR);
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
