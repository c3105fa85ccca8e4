// The HTTP server facility on libmicrohttpd: requests are collected (headers, a bounded body),
// handed to one handler, and the answer's body kind is mapped onto the matching kind of
// libmicrohttpd response, so files go out with sendfile and streams as they arrive.

#include "httphandlers/http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "base/signals.h"
#include "base/text.h"

namespace velza::httphandlers {

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// ---- Response ----

void Response::set(const std::string& name, std::string value) {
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
    body_ = Stream{std::move(stream), std::move(done)};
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

void Mux::handle(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(h);
}

void Mux::serve_http(const Request& req, Response& resp) const {
    Handler h;
    {
        std::lock_guard lk(mu_);
        if (auto it = routes_.find(req.path); it != routes_.end()) {
            h = it->second;
        }
    }
    if (!h) {
        resp.error(404, "404 page not found");
        return;
    }
    h(req, resp);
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

// What libmicrohttpd calls back into. It lives as long as the daemon: a stop that must finish on
// another thread (see Close) keeps it alive.
struct ServerCore {
    Handler handler;
    std::size_t body_limit = 0;
    std::mutex mu;
    std::set<std::shared_ptr<ByteStream>> active;
    bool closed = false;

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

struct Pending {
    Request req;
    bool answered = false;
    int corked_fd = -1;  // the connection's socket while a file answer is corked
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
    const auto q = p.find('?');
    if (q != std::string::npos) {
        p.resize(q);
    }
    return p;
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

struct StreamCtx {
    std::shared_ptr<ServerCore> core;
    std::shared_ptr<ByteStream> stream;
    std::function<void()> done;
};

ssize_t read_stream(void* cls, std::uint64_t, char* buf, size_t max) {
    auto* c = static_cast<StreamCtx*>(cls);
    ServingScope scope(c->core.get());
    auto n = c->stream->read(buf, max);
    if (!n) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (*n == 0) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    return static_cast<ssize_t>(*n);
}

void free_stream(void* cls) {
    auto* c = static_cast<StreamCtx*>(cls);
    {
        ServingScope scope(c->core.get());
        c->core->untrack(c->stream);
        if (c->done) {
            c->done();
        }
    }
    delete c;
}

// Builds the libmicrohttpd response for an answer; the answer's body is moved into it.
MHD_Response* make_response(const std::shared_ptr<ServerCore>& core, Response& resp) {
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
        r = MHD_create_response_from_fd_at_offset64(f->span.length, f->fd, f->span.offset);
        if (r) {
            f->fd = -1;  // libmicrohttpd owns it now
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
        auto* ctx = new StreamCtx{core, std::move(s->stream), std::move(s->done)};
        s->done = nullptr;
        resp.body_none();
        core->track(ctx->stream);
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &read_stream, ctx,
                                              &free_stream);
        if (!r) {
            free_stream(ctx);
        }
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
    for (const auto& [k, v] : resp.headers) {
        MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    return r;
}

MHD_Result answer(const std::shared_ptr<ServerCore>& core, MHD_Connection* conn, Pending* p) {
    Response resp;
    {
        ServingScope scope(core.get());
        core->handler(p->req, resp);
    }
    p->answered = true;
    const bool file_body = std::holds_alternative<Response::File>(resp.body());
    MHD_Response* r = make_response(core, resp);
    if (!r) {
        return MHD_NO;
    }
    if (file_body && p->req.method != "HEAD") {
        // The header block and the start of the file leave in full segments instead of the
        // headers in a packet of their own: one wake-up less for every reader of a range. The
        // cork comes off when the answer is complete, so nothing is held back at its end.
        if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            const int on = 1;
            if (::setsockopt(info->connect_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) {
                p->corked_fd = info->connect_fd;
            }
        }
    }
    const MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(resp.status), r);
    MHD_destroy_response(r);
    return ok;
}

// The peer as a numeric host, so that it compares with addresses from getaddrinfo.
std::string peer_address(MHD_Connection* conn) {
    const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) {
        return {};
    }
    const sockaddr* sa = info->client_addr;
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (!::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) {
            return {};
        }
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, sizeof v4);
            if (!::inet_ntop(AF_INET, &v4, host, sizeof host)) {
                return {};
            }
        } else if (!::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) {
            return {};
        }
    } else {
        return {};
    }
    return host;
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
        p->req.peer = peer_address(conn);
        MHD_get_connection_values(conn, MHD_HEADER_KIND, &collect_header, &p->req.headers);
        MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &collect_header, &p->req.args);
        // A body announced as too large is dropped as it comes (memory stays bounded) and
        // refused once it is in: answering earlier would reset the connection under a client
        // that is still sending, and it would never see the answer.
        if (auto cl = p->req.header("Content-Length")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            if (end && *end == '\0' && n > core->body_limit) {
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
        const std::size_t room = p->req.body_too_large ? 0 : core->body_limit - p->req.body.size();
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

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* p = static_cast<Pending*>(*con_cls);
    if (p && p->corked_fd >= 0) {
        const int off = 0;
        ::setsockopt(p->corked_fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    delete p;
    *con_cls = nullptr;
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
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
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
            err = "bind: " + errno_reason(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            err = "listen: " + errno_reason(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        break;
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        return fail("listen tcp " + addr + ": " + err);
    }
    return fd;
}

}  // namespace

// ---- HttpServer ----

HttpServer::HttpServer(std::string addr, Handler handler, std::size_t body_limit)
    : addr_(std::move(addr)), handler_(std::move(handler)), body_limit_(body_limit) {}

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
    core->body_limit = body_limit_;
    auto* cls = new DaemonContext{core};
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_TURBO | MHD_USE_ITC | (ss.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0),
        0, nullptr, nullptr, &on_request, cls, MHD_OPTION_LISTEN_SOCKET, *fd,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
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
        if (!d) {
            listener_closed_ = true;
            cv_.notify_all();
            return;
        }
    }
    // New connections are refused from here on. The daemon's polling thread may still hold the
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
