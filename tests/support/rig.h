#pragma once
// The rig of the load, fault and soak tests: one live cast (a cast record wired to a renderer, a
// real media server on loopback with its start thread), a screen that counts what it is told,
// a raw HTTP client that reads answers as they come off the socket, and the process gauges
// (threads, descriptors, memory) by which "back to its start level" is judged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httphandlers/media_server.h"
#include "soapcalls/cast_record.h"

namespace velza::reliability {

// Counts the reports of the callback route.
class CountingScreen : public httphandlers::EventSink {
  public:
    void show_status(const std::string& status) override;
    void playback_ended() override { ++fini; }
    std::atomic<int> playing{0}, paused{0}, stopped{0}, other{0}, fini{0};
};

// One cast: the record points at `renderer_base` (a fake renderer's "http://127.0.0.1:PORT"), the
// media server listens on 127.0.0.1 at a free port with the routes /media.bin, /subs.srt, /cb,
// answering the allowed peers (this machine when none are given).
class LiveCast {
  public:
    LiveCast(const std::string& renderer_base, httphandlers::MediaValue media,
             std::string media_type, bool transcode = false,
             const std::string& addr = "127.0.0.1:0",
             std::optional<httphandlers::AllowedPeers> allowed = std::nullopt);
    ~LiveCast();
    LiveCast(const LiveCast&) = delete;
    LiveCast& operator=(const LiveCast&) = delete;

    // Starts the server thread and waits for the start signal; the error of serve if any.
    [[nodiscard]] Status start();
    // stop and the end of the server thread; idempotent.
    void stop();

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string callback_url() const;

    std::shared_ptr<soapcalls::CastRecord> record;
    std::shared_ptr<httphandlers::MediaServer> srv;
    std::shared_ptr<CountingScreen> screen = std::make_shared<CountingScreen>();
    // The subtitles value handed to the server at start ("" for none).
    std::string subtitles;

  private:
    httphandlers::MediaValue media_;
    StartSignal started_;
    std::thread thread_;
    std::optional<Status> outcome_;
    int port_ = 0;
};

struct Answer {
    int status = 0;  // 0: no complete status line arrived
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection (the answer is whole)
    [[nodiscard]] std::string header(std::string_view name) const;
};

// One request on a fresh connection with "Connection: close"; reads to the close, at most `wait`.
[[nodiscard]] Answer http_request(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::string>& extra = {},
                                  const std::string& body = "",
                                  std::chrono::milliseconds wait = std::chrono::seconds(15));

// A connected TCP socket to 127.0.0.1:port (-1 on failure), with a receive bound.
[[nodiscard]] int connect_loopback(int port, std::chrono::milliseconds recv_timeout);
bool send_all(int fd, std::string_view data);

// A NOTIFY as a renderer sends it, on a raw connection: the answer's status, -1 when none came.
// SEQ 1 by default: an event after the initial one (SEQ 0 never ends a cast), which may repeat.
[[nodiscard]] int notify(int port, const std::string& path, const std::string& sid,
                         const std::string& body, unsigned seq = 1);

// A hostile renderer on 127.0.0.1: for every connection it reads one request and then writes
// `head` one byte every `gap`; when `endless`, it then writes filler bytes for ever (as fast as
// they are taken) until the client hangs up or the server goes.
class DripServer {
  public:
    DripServer(std::string head, std::chrono::milliseconds gap, bool endless = false);
    ~DripServer();
    DripServer(const DripServer&) = delete;
    DripServer& operator=(const DripServer&) = delete;
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] int requests() const { return requests_; }

  private:
    void serve(int fd);
    std::string head_;
    std::chrono::milliseconds gap_;
    bool endless_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
};

// Gauges of this process.
[[nodiscard]] int thread_count();
[[nodiscard]] int fd_count();
[[nodiscard]] std::size_t rss_bytes();
// Bytes in use on the heap (live allocations; the sanitizers' own count under them).
[[nodiscard]] std::size_t heap_bytes();
// True in a build with AddressSanitizer or ThreadSanitizer, whose shadow memory and quarantine
// make the resident size no measure of the program's own memory.
[[nodiscard]] bool sanitized_build();

// Waits until `pred` holds or the wait runs out.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait);

}  // namespace velza::reliability
