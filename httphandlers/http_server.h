#pragma once
// The HTTP server facility under the media server: a few event threads (two by default, each
// with an epoll set of its own) carry every connection, an exact-path route table,
// and answers whose bodies come from memory, from an open file (sent with sendfile, never read into
// memory), from several ranges of a file, or from a stream copied as it arrives. Stopping closes
// the listener and every connection at once; stream bodies that are blocked in a read are closed
// so that their threads return.
//
// Nobody on the LAN can take the server's capacity: a connection that has not sent a complete
// request header within a few seconds is closed, and so is one whose request body comes slower
// than a minimum rate; one client address holds a bounded number of connections, and the total
// is bounded by the descriptors the process can still open, with a reserve of them kept for the
// peers that matter (the renderer). A request's head is checked before its body is read. A
// client that stops reading in the middle of an answer (a paused renderer) is left alone.
//
// Threads: handlers run on the event threads and must not block; a handler that may (a route
// that calls the renderer back) is marked so and runs on a side thread, its connection set aside
// meanwhile. A stream body is read on a thread of its own and handed over as it arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/unique_fd.h"

namespace velza::httphandlers {

struct ServerCore;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;           // as sent: "GET", "HEAD", "NOTIFY", ...
    std::string path;             // the decoded URL path, without the query
    HeaderPairs args;             // the query's name=value pairs, decoded, in order
    std::string version;          // "HTTP/1.1"
    HeaderPairs headers;          // in the order received, names as received
    std::string body;             // at most the server's body limit
    bool body_too_large = false;  // the body went past the limit; what is kept is cut
    // The numeric address of the connection's peer, without the port ("10.77.0.2", "::1"); an
    // IPv4 peer on an IPv6 listener is given in its IPv4 form. "" when the system did not say.
    std::string peer;

    // First value of a header, names compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A byte range of an open file.
struct FileSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Parts of a body built from memory and file ranges (a multipart/byteranges answer).
struct BodyPiece {
    std::string bytes;             // sent first
    std::optional<FileSpan> span;  // then this range of the answer's file
};

class Response {
  public:
    int status = 200;
    // In the order set, names exactly as given.
    HeaderPairs headers;

    // Replaces every header of that name (any case) with one value, or adds it.
    void set(std::string_view name, std::string value);
    void del(std::string_view name);
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }

    // Body kinds; the last one chosen wins. Without one the body is empty ("Content-Length: 0").
    void body_bytes(std::string bytes);
    // A view of memory that `keep` holds alive for as long as the answer is sent.
    void body_view(std::shared_ptr<const void> keep, const char* data, std::size_t len);
    // A range of an open file; the answer owns the descriptor from now on.
    void body_file(UniqueFd fd, FileSpan span);
    // Several pieces of an open file (owned by the answer), with text between them.
    void body_pieces(UniqueFd fd, std::vector<BodyPiece> pieces);
    // Announced length but nothing sent (the answer to HEAD).
    void body_head(std::uint64_t length);
    // Bytes as they come, without a Content-Length; `done` runs once the answer is over (sent,
    // cut off or abandoned), on whatever thread ends it.
    void body_stream(std::shared_ptr<ByteStream> stream, std::function<void()> done = {});
    // The same with its length announced (a relayed answer whose source said it): a stream
    // that ends short of it ends the connection, so the client can tell it got less.
    void body_stream(std::shared_ptr<ByteStream> stream, std::uint64_t length,
                     std::function<void()> done = {});
    // Bytes as they come with neither a length nor chunks: the end of the connection ends the
    // body, for a client that cannot take chunked transfer (an old AV receiver).
    void body_stream_to_close(std::shared_ptr<ByteStream> stream, std::function<void()> done = {});
    // Nothing at all: no body and no Content-Length (HEAD on a stream).
    void body_none();

    // The plain-text error answer of the usual form: the text and a line feed, with
    // "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
    void error(int code, const std::string& text);

    struct Bytes {
        std::shared_ptr<const void> keep;
        const char* data = nullptr;
        std::size_t len = 0;
    };
    struct File {
        UniqueFd fd;
        FileSpan span;
    };
    struct Pieces {
        UniqueFd fd;
        std::vector<BodyPiece> pieces;
    };
    struct Head {
        std::uint64_t length = 0;
    };
    struct Stream {
        std::shared_ptr<ByteStream> stream;
        std::function<void()> done;
        std::optional<std::uint64_t> length;
        bool to_close = false;  // without a length: framed by the connection's end, never chunked
    };
    struct None {};
    using Body = std::variant<Bytes, File, Pieces, Head, Stream, None>;

    Response() = default;
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    Response(Response&&) = default;
    Response& operator=(Response&&) = default;

    Body& body() { return body_; }
    // Closes an owned descriptor and runs a stream's `done` now (the answer will not be sent).
    void discard_body();

  private:
    Body body_ = Bytes{};
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes a request by its exact path; an unknown path gets 404 "404 page not found".
class Mux {
  public:
    // may_block: the handler can wait on the network or another process; the server runs it on
    // a side thread so that other clients are not held up. body_limit: what the route keeps of
    // a request body (0: the route takes none; a body sent anyway is read and dropped).
    void handle(const std::string& path, Handler h, bool may_block = false,
                std::size_t body_limit = 0);
    void serve_http(const Request& req, Response& resp) const;
    // Whether the route of the request was registered as one that may block.
    [[nodiscard]] bool route_may_block(const Request& req) const;
    // The body limit of the request's route; 0 for a path without a route.
    [[nodiscard]] std::size_t route_body_limit(const Request& req) const;

  private:
    struct Route {
        Handler handler;
        bool may_block = false;
        std::size_t body_limit = 0;
    };
    mutable std::mutex mu_;
    // Shared, so that a request takes its route with a count instead of a copy of the handler.
    std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_;  // guarded by mu_
};

// How much one server takes on. The defaults suit a cast: renderers open a handful of
// connections each, and the total leaves room for any LAN.
struct ServerOptions {
    // What a request keeps of its body when check_head does not say otherwise.
    std::size_t body_limit = 1u << 20;
    // A connection without a complete request header after this long is closed (a new
    // connection, or one idle between two requests).
    std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
    // A request body must keep coming, and at least this fast: the connection is closed when
    // nothing of it came for header_timeout, or when it has taken longer than header_timeout
    // plus one second for every body_min_rate bytes that came (a body that stops arriving, or
    // comes a byte at a time, holds nothing for long).
    std::size_t body_min_rate = 4096;
    // Connections one client address may hold at once; this machine's own loopback addresses
    // are not bounded (the desktop's preview, local tools).
    unsigned per_address = 32;
    // All connections together; 0: what the descriptor limit of the process allows.
    unsigned total = 0;
    // Event threads; 0: one per core of the machine (what a benchmark against a server with a
    // worker per core compares with). A caster serves one renderer: two are plenty.
    unsigned threads = 2;
    // How long the listener rests when the process has no descriptor left for a connection;
    // accepting again at once would only fail again, as fast as the loop can turn.
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(500);
    // Requests for which this answers true run on a side thread (see Mux::route_may_block).
    std::function<bool(const Request&)> may_block;
    // Runs on the event thread as soon as a request's head is in (its body is empty), before any
    // of the body is read or "100 Continue" is sent. It returns what the request may keep of its
    // body, or fills `refusal` and returns nothing: then the refusal is the answer and the
    // connection ends after it, its body unread. Without it every request keeps body_limit.
    std::function<std::optional<std::size_t>(const Request& head, Response& refusal)> check_head;
    // The peers for whom a reserve of the connections is kept (the renderer's addresses): when
    // this is set, the others together hold at most the total less the reserve, and when the
    // total is reached, one of theirs is closed to let a preferred peer in. Called on the event
    // threads with the numeric address, as Request::peer gives it.
    std::function<bool(const std::string& peer)> preferred;
    // The share of the total kept for preferred peers (at least 8 connections).
    unsigned reserve_percent = 25;
};

// The cause of a listen error when another socket listens on the port already.
extern const Error kErrAddressInUse;

class HttpServer {
  public:
    // addr: host and port joined by a colon ("" host for every interface, "[::1]:80" for IPv6).
    HttpServer(std::string addr, Handler handler, std::size_t body_limit = 1u << 20);
    HttpServer(std::string addr, Handler handler, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listener (SO_REUSEADDR) and starts serving on threads of its own. Errors read
    // like "listen tcp 127.0.0.1:3500: bind: address already in use"; a port that another
    // listener holds has kErrAddressInUse in the chain.
    [[nodiscard]] Status listen();
    // Blocks until Close (at once when Close came first).
    void wait();
    // Closes the listener and every connection; streams in progress are closed. Idempotent.
    void close();
    // The port listened on (useful with port 0), 0 before Listen.
    [[nodiscard]] int port() const { return port_; }
    // Serves an already connected socket (a socket pair's end, in tests and the fuzz target) as
    // if it had been accepted from `peer`; the server owns fd from now on. Only after listen.
    void adopt(UniqueFd fd, std::string peer);
    // Replaces the options; only before Listen.
    void set_options(ServerOptions options) { options_ = std::move(options); }
    [[nodiscard]] const ServerOptions& options() const { return options_; }

  private:
    std::string addr_;
    Handler handler_;
    ServerOptions options_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    // Set once the listener is closed; what Wait waits for, so that a caller who sees Wait
    // return can count on refused connections.
    bool listener_closed_ = false;
    std::shared_ptr<ServerCore> core_;
};

// Splits "host:port" (IPv6 hosts in square brackets). Error: "address <addr>: missing port in
// address" and the like.
[[nodiscard]] Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr);

}  // namespace velza::httphandlers
