// The HTTP server facility on libmicrohttpd: requests are collected (headers, a bounded body),
// handed to one handler, and the answer's body kind is mapped onto the matching kind of
// libmicrohttpd response, so files go out with sendfile and streams as they arrive. A guard
// thread closes what would otherwise hold a connection for ever.

#include "httphandlers/http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "base/signals.h"
#include "base/text.h"
#include "httphandlers/http_date.h"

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

struct DaemonContext;

// A connection set aside (suspended) while its answer waits: on a side thread's handler, or on
// a stream with nothing to send yet. Every field is guarded by ServerCore::mu, which is also
// held around libmicrohttpd's suspend and resume, so that a stop can wake every connection it
// finds set aside and none is set aside after it (the library refuses to stop with one).
struct Suspension {
    MHD_Connection* conn = nullptr;  // nullptr once the request is over
    bool suspended = false;
};

// One connection as the guard thread sees it. Fields guarded by ServerCore::conn_mu.
struct ConnState {
    int fd = -1;
    std::string peer;
    bool bounded = true;      // counts against the per-address limit (not loopback)
    bool in_request = false;  // a complete request header came; until its answer is over
    bool answering = false;   // the answer is queued: the request has been read whole
    std::chrono::steady_clock::time_point since;  // accepted, or the last answer ended
    bool cut = false;
    // The file being sent and where its answer ends, to notice a file cut short under us.
    int file_fd = -1;
    std::uint64_t file_end = 0;
};

// What libmicrohttpd calls back into. It lives as long as the daemon: a stop that must finish on
// another thread (see Close) keeps it alive.
struct ServerCore {
    Handler handler;
    ServerOptions options;

    std::mutex mu;
    std::set<std::shared_ptr<ByteStream>> active;  // guarded by mu
    std::set<Suspension*> suspensions;             // guarded by mu
    bool closed = false;                           // guarded by mu

    std::mutex conn_mu;
    std::condition_variable guard_cv;
    std::set<ConnState*> conns;                          // guarded by conn_mu
    std::map<std::string, unsigned, std::less<>> peers;  // connections per address; conn_mu
    bool guard_stop = false;                             // guarded by conn_mu

    // Side threads for handlers that may block: at most kSideThreads at once, the rest wait in
    // line; a side thread ends when the line is empty, so none is left over after a burst.
    static constexpr int kSideThreads = 8;
    std::mutex side_mu;
    std::deque<std::function<void()>> side_queue;  // guarded by side_mu
    int side_running = 0;                          // guarded by side_mu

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

    // Sets the connection aside until resume; false after a stop (then the answer must end).
    bool suspend(Suspension& s) {
        // Caller holds mu.
        if (closed || !s.conn) {
            return false;
        }
        if (!s.suspended) {
            MHD_suspend_connection(s.conn);
            s.suspended = true;
        }
        return true;
    }
    void resume_locked(Suspension& s) {
        if (s.suspended && s.conn) {
            MHD_resume_connection(s.conn);
        }
        s.suspended = false;
    }
    void resume(Suspension& s) {
        std::lock_guard lk(mu);
        resume_locked(s);
    }
    void enroll(Suspension& s, MHD_Connection* conn) {
        std::lock_guard lk(mu);
        s.conn = conn;
        suspensions.insert(&s);
    }
    // The request is over: nobody may resume its connection any more.
    void retire(Suspension& s) {
        std::lock_guard lk(mu);
        s.conn = nullptr;
        s.suspended = false;
        suspensions.erase(&s);
    }

    void run_aside(std::shared_ptr<ServerCore> self, std::function<void()> task);
};

struct DaemonContext {
    std::shared_ptr<ServerCore> core;
};

namespace {

// The server whose request the current thread is serving: a stop from inside a handler (a
// front end reacting to the renderer's last event) must not wait for its own thread.
thread_local const ServerCore* tls_serving = nullptr;

struct ServingScope {
    explicit ServingScope(const ServerCore* c) : prev(tls_serving) { tls_serving = c; }
    ~ServingScope() { tls_serving = prev; }
    const ServerCore* prev;
};

}  // namespace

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

// A request whose handler runs on a side thread: it owns the request and the answer, since the
// connection may be gone (a stop) before the handler returns.
struct AsideJob {
    Suspension sus;
    Request req;
    Response resp;
    bool done = false;  // guarded by ServerCore::mu
};

struct Pending {
    Request req;
    bool answered = false;
    std::shared_ptr<AsideJob> job;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<HeaderPairs*>(cls);
    headers->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

std::string request_path(const char* url) {
    std::string p = url ? url : "";
    // An absolute-form target names the same resource as its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (p.size() >= scheme.size() &&
            iequals(std::string_view(p).substr(0, scheme.size()), scheme)) {
            const auto slash = p.find('/', scheme.size());
            p = slash == std::string::npos ? "/" : p.substr(slash);
            break;
        }
    }
    // libmicrohttpd has cut the query off before it decoded the path, so a "?" left here was
    // written "%3F" and belongs to the name ("what?.mp4").
    return p;
}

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

ConnState* conn_state(MHD_Connection* conn) {
    const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnState*>(info->socket_context) : nullptr;
}

struct BytesCtx {
    std::shared_ptr<const void> keep;
};

void free_bytes(void* cls) {
    delete static_cast<BytesCtx*>(cls);
}

struct PiecesCtx {
    int fd = -1;
    std::vector<BodyPiece> pieces;
    std::vector<std::uint64_t> starts;  // offset of each piece in the body
    std::uint64_t total = 0;
};

ssize_t read_pieces(void* cls, std::uint64_t pos, char* buf, size_t max) {
    auto* c = static_cast<PiecesCtx*>(cls);
    if (pos >= c->total) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    auto it = std::upper_bound(c->starts.begin(), c->starts.end(), pos);
    std::size_t i = static_cast<std::size_t>(it - c->starts.begin()) - 1;
    std::size_t out = 0;
    while (out < max && i < c->pieces.size()) {
        const auto& piece = c->pieces[i];
        std::uint64_t off = pos + out - c->starts[i];
        if (off < piece.bytes.size()) {
            const std::size_t n = std::min<std::uint64_t>(piece.bytes.size() - off, max - out);
            std::memcpy(buf + out, piece.bytes.data() + off, n);
            out += n;
            continue;
        }
        off -= piece.bytes.size();
        const std::uint64_t span_len = piece.span ? piece.span->length : 0;
        if (off < span_len) {
            const std::size_t want = std::min<std::uint64_t>(span_len - off, max - out);
            const ssize_t n =
                ::pread(c->fd, buf + out, want, static_cast<off_t>(piece.span->offset + off));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A file cut short under us ends the answer (and the connection) here.
                return out > 0 ? static_cast<ssize_t>(out) : MHD_CONTENT_READER_END_WITH_ERROR;
            }
            out += static_cast<std::size_t>(n);
            continue;
        }
        ++i;
    }
    return static_cast<ssize_t>(out);
}

void free_pieces(void* cls) {
    auto* c = static_cast<PiecesCtx*>(cls);
    if (c->fd >= 0) {
        ::close(c->fd);
    }
    delete c;
}

ssize_t read_nothing(void*, std::uint64_t, char*, size_t) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

ssize_t read_end(void*, std::uint64_t, char*, size_t) {
    return MHD_CONTENT_READER_END_OF_STREAM;
}

// A stream body. A pump thread reads the stream (its reads block) into a bounded buffer; the
// event thread takes from the buffer and sets the connection aside while it is empty, so a slow
// source holds no event thread and a client that stops reading holds at most the buffer.
struct StreamCtx {
    static constexpr std::size_t kBuffer = 256 * 1024;
    static constexpr std::size_t kChunk = 64 * 1024;

    std::shared_ptr<ServerCore> core;
    std::shared_ptr<ByteStream> stream;
    std::function<void()> done;
    Suspension sus;  // guarded by core->mu

    std::mutex mu;
    std::condition_variable room;
    std::string buf;         // guarded by mu; bytes from `head` on are still to send
    std::size_t head = 0;    // guarded by mu
    bool ended = false;      // guarded by mu: the stream is over (failed: with an error)
    bool failed = false;     // guarded by mu
    bool abandoned = false;  // guarded by mu: the answer is over, the client is gone
};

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
        c->core->resume(c->sus);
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

ssize_t read_stream(void* cls, std::uint64_t, char* out, size_t max) {
    auto& c = *static_cast<std::shared_ptr<StreamCtx>*>(cls);
    std::lock_guard core_lk(c->core->mu);
    std::lock_guard lk(c->mu);
    if (c->head < c->buf.size()) {
        const std::size_t n = std::min(max, c->buf.size() - c->head);
        std::memcpy(out, c->buf.data() + c->head, n);
        c->head += n;
        c->room.notify_all();
        return static_cast<ssize_t>(n);
    }
    if (c->ended) {
        return c->failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing yet: the connection waits aside until the pump has more (the pump takes the core
    // lock to resume it, so it cannot slip in between this check and the suspend).
    if (!c->core->suspend(c->sus)) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return 0;
}

void free_stream(void* cls) {
    auto* holder = static_cast<std::shared_ptr<StreamCtx>*>(cls);
    auto c = *holder;
    delete holder;
    c->core->retire(c->sus);
    bool running = false;
    {
        std::lock_guard lk(c->mu);
        running = !c->ended;
        c->abandoned = true;
        c->room.notify_all();
    }
    // A pump blocked in a read returns once its source is closed; it finishes the answer.
    if (running) {
        c->stream->close();
    }
}

// Builds the libmicrohttpd response for an answer; the answer's body is moved into it.
MHD_Response* make_response(const std::shared_ptr<ServerCore>& core, MHD_Connection* conn,
                            Response& resp, ConnState* cs) {
    MHD_Response* r = nullptr;
    auto& body = resp.body();
    if (auto* b = std::get_if<Response::Bytes>(&body)) {
        auto* ctx = new BytesCtx{std::move(b->keep)};
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            b->len, const_cast<char*>(b->data), &free_bytes, ctx);
        if (!r) {
            delete ctx;
        }
        resp.body_none();
    } else if (auto* f = std::get_if<Response::File>(&body)) {
        const int fd = f->fd;
        r = MHD_create_response_from_fd_at_offset64(f->span.length, f->fd, f->span.offset);
        if (r) {
            f->fd = -1;  // libmicrohttpd owns it now
            if (cs && f->span.length > 0) {
                // sendfile on a file that shrank sends nothing and the library waits for ever;
                // the guard thread notices the file's end and closes the connection.
                std::lock_guard lk(core->conn_mu);
                cs->file_fd = fd;
                cs->file_end = f->span.offset + f->span.length;
            }
        }
        resp.body_none();
    } else if (auto* p = std::get_if<Response::Pieces>(&body)) {
        auto* ctx = new PiecesCtx;
        ctx->fd = p->fd;
        p->fd = -1;
        ctx->pieces = std::move(p->pieces);
        for (const auto& piece : ctx->pieces) {
            ctx->starts.push_back(ctx->total);
            ctx->total += piece.bytes.size() + (piece.span ? piece.span->length : 0);
        }
        r = MHD_create_response_from_callback(ctx->total, 64 * 1024, &read_pieces, ctx,
                                              &free_pieces);
        if (!r) {
            free_pieces(ctx);
        }
        resp.body_none();
    } else if (auto* h = std::get_if<Response::Head>(&body)) {
        r = MHD_create_response_from_callback(h->length, 4096, &read_nothing, nullptr, nullptr);
    } else if (auto* s = std::get_if<Response::Stream>(&body)) {
        auto ctx = std::make_shared<StreamCtx>();
        ctx->core = core;
        ctx->stream = std::move(s->stream);
        ctx->done = std::move(s->done);
        s->done = nullptr;
        const std::uint64_t length = s->length.value_or(MHD_SIZE_UNKNOWN);
        resp.body_none();
        core->track(ctx->stream);
        core->enroll(ctx->sus, conn);
        auto* holder = new std::shared_ptr<StreamCtx>(ctx);
        r = MHD_create_response_from_callback(length, StreamCtx::kChunk, &read_stream, holder,
                                              &free_stream);
        if (!r) {
            free_stream(holder);
        }
        std::thread([ctx] { pump_stream(ctx); }).detach();
    } else {
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_end, nullptr, nullptr);
        // Without a length the body would be framed (chunked, even for HEAD); ending the
        // connection instead frames nothing.
        if (r) {
            MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        }
    }
    if (!r) {
        return nullptr;
    }
    // The library's own Date header formats the time anew for every answer, under the lock of
    // gmtime_r that all threads share; http_date keeps what it wrote last on each thread.
    if (!resp.has("Date")) {
        MHD_add_response_header(r, "Date", http_date(std::chrono::system_clock::now()).c_str());
    }
    for (const auto& [k, v] : resp.headers) {
        MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    return r;
}

MHD_Result queue_answer(const std::shared_ptr<ServerCore>& core, MHD_Connection* conn, Pending* p,
                        Response& resp) {
    p->answered = true;
    // No TCP_CORK around file answers: the header block then leaves in a small segment of its
    // own, yet with 1024 readers of 64 KiB ranges the corked answers cost about a fifth more CPU
    // per byte (and two system calls per answer) than letting the library push as it goes.
    MHD_Response* r = make_response(core, conn, resp, conn_state(conn));
    if (!r) {
        return MHD_NO;
    }
    const MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(resp.status), r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answer(const std::shared_ptr<ServerCore>& core, MHD_Connection* conn, Pending* p) {
    if (p->job) {
        // Back from the side thread (or woken by a stop).
        {
            std::lock_guard lk(core->mu);
            if (core->closed) {
                return MHD_NO;
            }
            if (!p->job->done) {
                return MHD_YES;
            }
        }
        core->retire(p->job->sus);
        auto job = std::move(p->job);
        return queue_answer(core, conn, p, job->resp);
    }
    if (core->options.may_block && core->options.may_block(p->req)) {
        auto job = std::make_shared<AsideJob>();
        job->req = std::move(p->req);
        p->req.method = job->req.method;  // kept for the answer (HEAD or not)
        p->job = job;
        {
            std::lock_guard lk(core->mu);
            job->sus.conn = conn;
            core->suspensions.insert(&job->sus);
            if (!core->suspend(job->sus)) {
                core->suspensions.erase(&job->sus);
                return MHD_NO;
            }
        }
        core->run_aside(core, [core, job] {
            core->handler(job->req, job->resp);
            std::lock_guard lk(core->mu);
            job->done = true;
            core->resume_locked(job->sus);
        });
        return MHD_YES;
    }
    Response resp;
    {
        ServingScope scope(core.get());
        core->handler(p->req, resp);
    }
    return queue_answer(core, conn, p, resp);
}

MHD_Result on_request(void* cls, MHD_Connection* conn, const char* url, const char* method,
                      const char* version, const char* upload, size_t* upload_size,
                      void** con_cls) {
    auto& core = static_cast<DaemonContext*>(cls)->core;
    auto* p = static_cast<Pending*>(*con_cls);
    if (!p) {
        p = new Pending;
        *con_cls = p;
        p->req.method = method ? method : "";
        p->req.path = request_path(url);
        p->req.version = version ? version : "";
        MHD_get_connection_values(conn, MHD_HEADER_KIND, &collect_header, &p->req.headers);
        MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &collect_header, &p->req.args);
        if (auto* cs = conn_state(conn)) {
            p->req.peer = cs->peer;
            std::lock_guard lk(core->conn_mu);
            cs->in_request = true;
        }
        // A body announced as too large is dropped as it comes (memory stays bounded) and
        // refused once it is in: answering earlier would reset the connection under a client
        // that is still sending, and it would never see the answer.
        if (auto cl = p->req.header("Content-Length")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            if (end && *end == '\0' && n > core->options.body_limit) {
                p->req.body_too_large = true;
            }
        }
        return MHD_YES;
    }
    if (p->answered) {
        // The answer is queued already; what still arrives of the body is dropped.
        *upload_size = 0;
        return MHD_YES;
    }
    if (*upload_size > 0) {
        const std::size_t room =
            p->req.body_too_large ? 0 : core->options.body_limit - p->req.body.size();
        const std::size_t n = std::min(room, *upload_size);
        p->req.body.append(upload, n);
        if (n < *upload_size) {
            // The rest is read and dropped; the answer comes once the body is over, since the
            // connection cannot take an answer while the request is still coming in.
            p->req.body_too_large = true;
        }
        *upload_size = 0;
        return MHD_YES;
    }
    return answer(core, conn, p);
}

void on_completed(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
    auto& core = static_cast<DaemonContext*>(cls)->core;
    auto* p = static_cast<Pending*>(*con_cls);
    if (p && p->job) {
        core->retire(p->job->sus);
    }
    if (auto* cs = conn_state(conn)) {
        std::lock_guard lk(core->conn_mu);
        cs->in_request = false;
        cs->answering = false;
        cs->since = std::chrono::steady_clock::now();
        cs->file_fd = -1;
    }
    delete p;
    *con_cls = nullptr;
}

// Refuses a client address that holds its share of connections already.
MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
    auto& core = static_cast<DaemonContext*>(cls)->core;
    const auto [peer, loopback] = peer_of(addr);
    if (loopback || core->options.per_address == 0) {
        return MHD_YES;
    }
    std::lock_guard lk(core->conn_mu);
    auto it = core->peers.find(peer);
    return it == core->peers.end() || it->second < core->options.per_address ? MHD_YES : MHD_NO;
}

void on_connection(void* cls, MHD_Connection* conn, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto& core = static_cast<DaemonContext*>(cls)->core;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* cs = new ConnState;
        if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            cs->fd = info->connect_fd;
        }
        if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
            auto [peer, loopback] = peer_of(info->client_addr);
            cs->peer = std::move(peer);
            cs->bounded = !loopback;
        }
        cs->since = std::chrono::steady_clock::now();
        *socket_context = cs;
        std::lock_guard lk(core->conn_mu);
        core->conns.insert(cs);
        if (cs->bounded) {
            ++core->peers[cs->peer];
        }
        return;
    }
    auto* cs = static_cast<ConnState*>(*socket_context);
    if (!cs) {
        return;
    }
    {
        std::lock_guard lk(core->conn_mu);
        core->conns.erase(cs);
        if (cs->bounded) {
            if (auto it = core->peers.find(cs->peer);
                it != core->peers.end() && --it->second == 0) {
                core->peers.erase(it);
            }
        }
    }
    delete cs;
    *socket_context = nullptr;
}

// The guard thread: closes connections that sat too long without a complete request header,
// and those whose file ended before its answer did. Closing is a shutdown of the socket, which
// wakes the connection's event thread; the library then closes it as a client that went away.
void guard_connections(const std::shared_ptr<ServerCore>& core) {
    using namespace std::chrono_literals;
    const auto tick = std::min<std::chrono::milliseconds>(
        250ms, std::max<std::chrono::milliseconds>(core->options.header_timeout / 4, 10ms));
    std::size_t peak = 0;  // connections at the height of the load since the last trim
    unsigned round = 0;
    std::unique_lock lk(core->conn_mu);
    while (!core->guard_stop) {
        core->guard_cv.wait_for(lk, tick);
        const auto now = std::chrono::steady_clock::now();
        peak = std::max(peak, core->conns.size());
        if (peak >= 64 && core->conns.size() <= peak / 4) {
            // A load has come and gone: the memory its connections held lies free in the heaps
            // of the event threads; giving it back keeps the resident size where it started.
            peak = core->conns.size();
            lk.unlock();
            ::malloc_trim(0);
            lk.lock();
            continue;
        }
        // The state of each socket is asked for once a second, not on every tick: with
        // thousands of idle connections the asking is most of the guard's work.
        const bool probe = ++round % 4 == 0;
        for (ConnState* cs : core->conns) {
            if (cs->cut || cs->fd < 0) {
                continue;
            }
            bool cut = !cs->in_request && now - cs->since > core->options.header_timeout;
            if (cut) {
                // The end of the last answer may still sit in the socket, unread by a renderer
                // that paused: the wait for the next request starts once it has been taken.
                int unsent = 0;
                if (::ioctl(cs->fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
                    cs->since = now;
                    cut = false;
                }
            }
            if (!cut && !cs->answering && probe) {
                // A client that hung up while its request was still coming in: when its last
                // bytes and its end arrive together, the edge-triggered poll reports them once
                // and the library never reads the end, so the connection would wait for ever.
                tcp_info ti{};
                socklen_t len = sizeof ti;
                cut = ::getsockopt(cs->fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
                      ti.tcpi_state == TCP_CLOSE_WAIT;
            }
            if (!cut && cs->file_fd >= 0) {
                struct stat st {};
                cut = ::fstat(cs->file_fd, &st) == 0 &&
                      static_cast<std::uint64_t>(st.st_size) < cs->file_end;
            }
            if (cut) {
                ::shutdown(cs->fd, SHUT_RDWR);
                cs->cut = true;
            }
        }
    }
}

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

// Each connection's memory, cleared for every request: 16 KiB holds any renderer's request
// header (and ours) and keeps both the clearing and the resident size small. It is a little under
// 16 KiB so that with the allocator's own header it fills four pages, not five.
constexpr std::size_t kConnectionMemory = 16 * 1024 - 32;

// libmicrohttpd takes each connection's memory from malloc, that is from the heap of the event
// thread that accepted it. Once a load has gone, the small blocks that stay (each thread's cache
// of freed blocks among them) are scattered over the pages the connections used, and malloc_trim
// cannot give those pages back: after 1024 connections about 1 MiB more stayed resident. Blocks
// of a connection's size and up are mapped on their own instead, and go back to the system as
// each connection closes. The setting is the process's; it is made once, before the first server
// accepts anything.
void map_connection_memory_apart() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kConnectionMemory)); });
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
    const unsigned capacity = connection_capacity();
    const unsigned total = options_.total ? std::min(options_.total, capacity) : capacity;
    const unsigned threads = options_.threads ? options_.threads : machine_cores();
    map_connection_memory_apart();
    auto* cls = new DaemonContext{core};
    // Edge-triggered epoll on a pool of threads: an idle connection costs a little memory and
    // nothing else, and one thread carries many clients without a switch per request. No time-out
    // of the library's own: it counts a paused renderer that stops reading as idle, and the guard
    // thread bounds what must be bounded instead. The Date header comes from make_response.
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
            MHD_USE_SUPPRESS_DATE_NO_CLOCK | (ss.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0),
        0, &on_accept, cls, &on_request, cls, MHD_OPTION_LISTEN_SOCKET, *fd,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, cls, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, cls, MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_CONNECTION_LIMIT, total,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_END);
    if (!d) {
        ::close(*fd);
        delete cls;
        return fail("listen tcp " + addr_ + ": cannot start the server");
    }
    std::unique_lock lk(mu_);
    if (closed_) {
        lk.unlock();
        const int lfd = MHD_quiesce_daemon(d);
        if (lfd >= 0) {
            ::close(lfd);
        }
        MHD_stop_daemon(d);
        delete cls;
        return {};
    }
    daemon_ = d;
    core_ = core;
    cls_ = cls;
    guard_ = std::thread([core] { guard_connections(core); });
    return {};
}

void HttpServer::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return listener_closed_; });
}

void HttpServer::close() {
    MHD_Daemon* d = nullptr;
    std::shared_ptr<ServerCore> core;
    DaemonContext* cls = nullptr;
    std::thread guard;
    {
        std::lock_guard lk(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        d = daemon_;
        daemon_ = nullptr;
        core = std::move(core_);
        cls = cls_;
        cls_ = nullptr;
        guard = std::move(guard_);
        if (!d) {
            listener_closed_ = true;
            cv_.notify_all();
            return;
        }
    }
    // New connections are refused from here on. The daemon's polling threads may still hold the
    // socket in a poll for a moment, which keeps it listening past close; shutdown ends the
    // listening at once.
    const int lfd = MHD_quiesce_daemon(d);
    if (lfd >= 0) {
        ::shutdown(lfd, SHUT_RDWR);
        ::close(lfd);
    }
    {
        std::lock_guard lk(mu_);
        listener_closed_ = true;
        cv_.notify_all();
    }
    {
        std::lock_guard lk(core->conn_mu);
        core->guard_stop = true;
        core->guard_cv.notify_all();
    }
    guard.join();
    // Requests blocked in a read of a stream or a transcoder return once their sources close;
    // connections set aside are woken to find the server closed (the library cannot stop with
    // one still aside).
    std::set<std::shared_ptr<ByteStream>> streams;
    {
        std::lock_guard lk(core->mu);
        core->closed = true;
        streams.swap(core->active);
        for (Suspension* s : core->suspensions) {
            core->resume_locked(*s);
        }
    }
    for (const auto& s : streams) {
        s->close();
    }
    auto stop = [d, cls] {
        MHD_stop_daemon(d);
        delete cls;
    };
    if (tls_serving == core.get()) {
        // Called from one of our own request threads: the daemon can only finish stopping once
        // that request is over, so the rest of the stop goes on without us.
        std::thread(stop).detach();
    } else {
        stop();
    }
}

}  // namespace velza::httphandlers
