// The value types of the HTTP server facility: the request as a handler sees it, the answer it
// fills in with its body kinds, the exact-path route table, and the splitting of a listen address.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "httphandlers/http_server.h"

namespace velza::httphandlers {
// Builds and releases answers, picks a handler for a request path and cuts up listen addresses.
// Every body setter of Response ends the previous body through discard_body before it stores the
// new one, so a replaced stream still gets its `done` call. Mux locks its table just long enough
// to find a route, and the handler runs after the lock is gone. Header names match without regard
// to case, in requests and answers alike.
const Error kErrAddressInUse(errno_reason(EADDRINUSE));

// Returns a copy; a header sent with an empty value gives "", an absent one gives nullopt.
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
            // The first match keeps its place and takes the new spelling; the search starts after
            // it so that just later duplicates go. With A:1, b:2, a:3, setting "a" to 9 leaves
            // a:9, b:2.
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
    // The string moves into shared storage before its address is taken: a short string can keep
    // its characters inside the object, so a pointer taken earlier would not survive the move.
    auto keep = std::make_shared<const std::string>(std::move(bytes));
    const char* data = keep->data();
    const std::size_t len = keep->size();
    body_view(std::move(keep), data, len);
}

void Response::body_view(std::shared_ptr<const void> keep, const char* data, std::size_t len) {
    // Assigning over a Stream would destroy it without running its `done`.
    discard_body();
    body_ = Bytes{std::move(keep), data, len};
}

void Response::body_file(UniqueFd fd, FileSpan span) {
    discard_body();
    body_ = File{std::move(fd), span};
}

void Response::body_pieces(UniqueFd fd, std::vector<BodyPiece> pieces) {
    discard_body();
    body_ = Pieces{std::move(fd), std::move(pieces)};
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

void Response::body_stream_to_close(std::shared_ptr<ByteStream> stream,
                                    std::function<void()> done) {
    discard_body();
    body_ = Stream{std::move(stream), std::move(done), std::nullopt, true};
}

void Response::body_none() {
    discard_body();
    body_ = None{};
}

void Response::error(int code, const std::string& text) {
    // A length set earlier for another body would not fit the error text.
    del("Content-Length");
    set("Content-Type", "text/plain; charset=utf-8");
    set("X-Content-Type-Options", "nosniff");
    status = code;
    body_bytes(text + "\n");
}

void Response::discard_body() {
    if (auto* s = std::get_if<Stream>(&body_); s && s->done) {
        // Taken out and cleared before the call, so that a `done` that leads back here does not
        // run twice.
        auto done = std::move(s->done);
        s->done = nullptr;
        done();
    }
    body_ = Bytes{};
}

// An answer dropped with its stream still in place runs `done` here.
Response::~Response() {
    discard_body();
}

// ---- Mux ----

void Mux::handle(const std::string& path, Handler h, bool may_block, std::size_t body_limit) {
    auto route = std::make_shared<const Route>(Route{std::move(h), may_block, body_limit});
    std::lock_guard lk(mu_);
    // Registering a path again replaces its route; a request already holding the old one keeps it
    // alive until it finishes.
    routes_[path] = std::move(route);
}

void Mux::serve_http(const Request& req, Response& resp) const {
    std::shared_ptr<const Route> route;
    {
        // The lock ends with this block, so a slow handler holds up no lookup, and a handler may
        // itself register routes without deadlock.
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
    // An unknown path counts as non-blocking, since its 404 waits on nothing.
    return it != routes_.end() && it->second->may_block;
}

std::size_t Mux::route_body_limit(const Request& req) const {
    std::lock_guard lk(mu_);
    auto it = routes_.find(req.path);
    return it != routes_.end() ? it->second->body_limit : 0;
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
        // The size test comes first, so "[::1]" is refused without reading past its end.
        if (close + 1 >= a.size() || a[close + 1] != ':') {
            return bad("missing port in address");
        }
        // For "[::1]:80" the bracket closes at 4: the host is the 3 characters from 1, the port
        // starts at 6.
        host = a.substr(1, close - 1);
        port = a.substr(close + 2);
    } else {
        const auto colon = a.rfind(':');
        if (colon == std::string::npos) {
            return bad("missing port in address");
        }
        host = a.substr(0, colon);
        // An IPv6 host needs brackets: "::1:80" splits at its last colon and leaves "::1", which
        // is refused.
        if (host.find(':') != std::string::npos) {
            return bad("too many colons in address");
        }
        // Either side may be empty: ":3500" gives "" and "3500". The port is not checked to be a
        // number.
        port = a.substr(colon + 1);
    }
    return std::pair{host, port};
}

}  // namespace velza::httphandlers
