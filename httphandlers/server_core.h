#pragma once
// The inside of the HTTP server facility, shared by its rooms and by nothing else: the core that
// one listening server holds (options, capacity, the per-address counts, the side threads), the
// event loops, and the state of one connection. http_server.h is the face; this header is not
// included outside httphandlers/.
//
// Rooms: server_listener.cpp (the listener, the capacity, admission), server_loop.cpp (the event
// loop and a handler per connection phase), server_senders.cpp (the status line and one sender
// per body kind), stream_pump.cpp (a stream body read on a thread of its own), side_threads.cpp
// (handlers that may block), http_server.cpp (HttpServer itself).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "httphandlers/http_server.h"
#include "httphandlers/request_reader.h"

namespace velza::httphandlers {

struct Loop;
struct ServerCore;

using Clock = std::chrono::steady_clock;

// The epoll tags of the listener and of a loop's wake-up descriptor; connections count from 1.
inline constexpr std::uint64_t kListenerId = 0;
inline constexpr std::uint64_t kWakeId = ~std::uint64_t{0};
// A wake-up that asks a loop to close one stranger's connection.
inline constexpr std::uint64_t kEvictStranger = 0;

// What one connection sends before the other connections of its thread get their turn: large
// enough that a single fast client costs a handful of system calls per megabyte, small enough
// that a thousand clients on one thread each wait a few milliseconds at most.
inline constexpr std::uint64_t kTurnBytes = 4u << 20;

// The server whose request the current thread is serving: a stop from inside a handler (a front
// end reacting to the renderer's last event) must not wait for its own thread.
extern thread_local const void* tls_serving;

struct ServingScope {
    explicit ServingScope(const void* c) : prev(tls_serving) { tls_serving = c; }
    ~ServingScope() { tls_serving = prev; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
    const void* prev;
};

// A stream body. A pump thread reads the stream (its reads block) into a bounded buffer; the
// event thread takes from the buffer and leaves the connection waiting while it is empty, so a
// slow source holds no event thread and a client that stops reading holds at most the buffer.
struct StreamPump {
    static constexpr std::size_t kBuffer = 256 * 1024;
    static constexpr std::size_t kChunk = 64 * 1024;

    std::shared_ptr<ServerCore> core;
    Loop* loop = nullptr;
    std::uint64_t conn_id = 0;
    std::shared_ptr<ByteStream> stream;
    std::function<void()> done;  // the pump thread's alone once it runs

    std::mutex mu;
    std::condition_variable room;
    std::string buf;         // guarded by mu; bytes from `head` on are still to send
    std::size_t head = 0;    // guarded by mu
    bool ended = false;      // guarded by mu: the stream is over (failed: with an error)
    bool failed = false;     // guarded by mu
    bool abandoned = false;  // guarded by mu: the answer is over, the client is gone

    // Starts the pump thread.
    static void start(const std::shared_ptr<StreamPump>& pump);
    // The answer is over (sent, cut or abandoned): the pump stops and its source is closed if
    // it is still being read. Event thread.
    void abandon();
};

// A request whose handler may block runs on a side thread; the connection waits meanwhile.
struct AsideJob {
    Request req;
    Response resp;
    std::atomic<bool> done = false;
};

// One sender per body kind; each knows how far it got. What goes before the body (the status
// line and headers, the text of a multipart piece, a chunk's size) is in Conn::out.
struct BytesSender {
    std::shared_ptr<const void> keep;
    const char* data = nullptr;
    std::size_t len = 0;
    std::size_t pos = 0;
};
struct FileSender {
    UniqueFd fd;
    std::uint64_t pos = 0;
    std::uint64_t end = 0;
};
struct PiecesSender {
    UniqueFd fd;
    std::vector<BodyPiece> pieces;
    std::size_t piece = 0;  // the piece being sent
    std::uint64_t pos = 0;  // in the piece: its text first, then its span
};
struct StreamSender {
    std::shared_ptr<StreamPump> pump;
    std::optional<std::uint64_t> length;  // announced by the answer
    bool chunked = false;
    std::uint64_t sent = 0;
};
// The header alone (HEAD, a status without body, a small body sent with its header).
struct NoBodySender {};
using Sender = std::variant<NoBodySender, BytesSender, FileSender, PiecesSender, StreamSender>;

// What a sender's turn came to.
enum class Progress {
    done,     // the body is handed to the socket whole
    blocked,  // the socket is full: its next event says when it has room
    turn,     // the connection used its turn; it goes on after the others
    waiting,  // a stream has no bytes yet: the pump wakes the connection
    cut,      // the connection ended (an error, or a body that cannot be framed)
};

// One connection; owned and touched by its event thread alone.
struct Conn {
    enum class Phase {
        reading_head,  // waiting for a request's head (new, or between two requests)
        reading_body,  // the head is admitted; its body is coming
        aside,         // the handler runs on a side thread
        sending,       // the answer goes out
        stream_wait,   // the answer's stream has no bytes for now
        closed,
    };

    std::uint64_t id = 0;
    UniqueFd fd;
    std::string peer;
    bool bounded = true;    // counts against the per-address limit (not loopback)
    bool preferred = true;  // one of the addresses the reserve is kept for
    Phase phase = Phase::reading_head;
    // When the phase began (accepted, the last answer ended, the head came in).
    Clock::time_point since;
    std::uint64_t body_seen = 0;   // bytes of the body taken since the head came in
    Clock::time_point body_moved;  // when the last of them came

    // The socket as the last events left it.
    bool readable = true;  // may hold unread bytes (false: drained since the last event)
    bool hung_up = false;  // the client's end has come (or the connection failed)
    bool queued = false;   // on its loop's line of connections that used their turn

    std::string in;  // read and not yet taken
    std::optional<RequestReader> reader;

    // The request being answered.
    Request req;
    bool keep_alive = true;

    // Bytes to send before anything else: an interim "100 Continue" while a body is read, or the
    // status line and headers (and small pieces of framing) of the answer.
    std::string out;
    std::size_t out_sent = 0;
    Sender sender;
    bool close_after = false;  // the answer ends the connection
    bool corked = false;
    std::shared_ptr<AsideJob> job;
};

// One event thread: its epoll set, its connections, and a line of wake-ups from other threads
// (a side thread's answer is ready, a stream has bytes).
struct Loop {
    ServerCore* core = nullptr;
    std::weak_ptr<ServerCore> weak_core;
    UniqueFd ep;
    UniqueFd wake_fd;
    std::thread thread;

    std::mutex wake_mu;
    std::vector<std::uint64_t> woken;                       // guarded by wake_mu
    std::vector<std::pair<UniqueFd, std::string>> adopted;  // guarded by wake_mu

    // The loop thread's alone.
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::deque<std::uint64_t> ready;  // connections that used their turn with more to send
    std::vector<std::uint64_t> dead;
    std::uint64_t next_id = 1;
    // When the listener is out of this loop's epoll set because descriptors ran out: it goes
    // back in at this time.
    std::optional<Clock::time_point> accept_paused_until;
    // What one read takes: a request header fits whole.
    std::vector<char> scratch = std::vector<char>(16 * 1024);

    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() = default;

    // Any thread: the connection has news from another thread.
    void wake(std::uint64_t id);
    // Any thread: takes a connected socket as if accepted.
    void adopt(UniqueFd fd, std::string peer);

    void run(const std::shared_ptr<ServerCore>& self);

    // server_listener.cpp
    void accept_some();
    bool admit(UniqueFd fd, std::string peer, bool loopback);
    void pause_accepting(Clock::time_point now);
    void resume_accepting(Clock::time_point now);

    // server_loop.cpp: a handler per phase, and what moves a connection between them.
    void drive(Conn& c);
    bool on_reading(Conn& c);
    bool on_sending(Conn& c);
    void on_woken(std::uint64_t id);
    bool parse_input(Conn& c);
    bool on_head(Conn& c);
    bool flush_out(Conn& c);
    void dispatch(Conn& c);
    void fail(Conn& c, int status);
    void close_conn(Conn& c);
    void sweep(Clock::time_point now);
    bool evict_stranger();
    bool make_room();

    // server_senders.cpp
    void start_answer(Conn& c, Response& resp);
    Progress send_out(Conn& c, std::uint64_t& budget, bool more);
    Progress send_body(Conn& c, std::uint64_t& budget);
    void finish_answer(Conn& c);
    void release_body(Conn& c);
};

struct ServerCore {
    Handler handler;
    ServerOptions options;
    unsigned total = 0;           // connections at once, all threads together
    unsigned stranger_total = 0;  // of them, what peers outside the reserve may hold
    UniqueFd listen_fd;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<bool> stopping = false;
    std::atomic<std::size_t> open = 0;       // connections, all threads together
    std::atomic<std::size_t> strangers = 0;  // of them, peers outside the reserve
    std::atomic<std::size_t> peak = 0;  // the height of the load since the memory was last trimmed
    std::atomic<std::size_t> next_adopter = 0;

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
    ~ServerCore() = default;

    void track(const std::shared_ptr<ByteStream>& s);
    void untrack(const std::shared_ptr<ByteStream>& s);
    void forget_peer(const std::string& peer);

    // side_threads.cpp
    static void run_aside(const std::shared_ptr<ServerCore>& self, std::function<void()> task);
};

// server_listener.cpp
[[nodiscard]] Result<UniqueFd> open_listener(const std::string& addr);
// The connections the server can hold with the descriptors the process may still open.
[[nodiscard]] unsigned connection_capacity(unsigned own_descriptors);
[[nodiscard]] unsigned machine_cores();
// The numeric form of a client address; whether it is this machine's loopback.
[[nodiscard]] std::pair<std::string, bool> peer_of(const struct sockaddr* sa);
// Whether a numeric address (as peer_of gives it) is this machine's loopback.
[[nodiscard]] bool loopback_peer(const std::string& peer);

}  // namespace velza::httphandlers
