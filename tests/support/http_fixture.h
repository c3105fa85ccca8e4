#pragma once
// A scriptable HTTP server on 127.0.0.1 for tests: one thread per connection, every raw request
// recorded byte for byte (so header case and order on the wire can be asserted), answers made by
// a handler. A handler may also write raw bytes itself, sleep, or hang up.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velza::testing {

struct RecordedRequest {
    std::string raw;  // request line, headers and body exactly as received
    std::string method;
    std::string target;                                        // request target as written
    std::vector<std::pair<std::string, std::string>> headers;  // names as written
    std::string body;
    std::chrono::steady_clock::time_point at;
    // First value of a header, names compared without regard to case ("" when absent).
    [[nodiscard]] std::string header(std::string_view name) const;
    // Header names in the order they came, after the request line.
    [[nodiscard]] std::vector<std::string> header_names() const;
};

struct FixtureReply {
    int status = 200;
    std::string reason;  // "" gives the usual phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    // When valid, the answer waits until the test makes it ready (then delay): a renderer that
    // keeps its caller waiting exactly as long as the test wants, without real-time guesses.
    std::shared_future<void> held_until;
    bool hang_up = false;  // close the connection without answering
    std::string raw;       // when set, sent as it is instead of the above
};

class HttpFixture {
  public:
    using Handler = std::function<FixtureReply(const RecordedRequest&)>;

    // Listens on 127.0.0.1 (a free port) or on the given address and port.
    explicit HttpFixture(Handler handler, std::string bind_addr = "127.0.0.1", int port = 0);
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear();
    void set_handler(Handler handler);
    // Waits until at least n requests were recorded; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);

  private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::string bind_addr_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> threads_;
    // Connection threads that have finished, joined by the acceptor so that a long-lived
    // fixture does not keep one dead thread (and its stack) per connection.
    std::vector<std::thread::id> finished_;
    std::vector<int> open_fds_;
    std::thread acceptor_;
};

// Makes a temporary folder that is removed with the value. A static one is removed when the
// process exits; a child made by fork() that exits on its own leaves it to its parent.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes a file below the folder and gives its path.
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
    pid_t owner_;
};

// True when the process runs as root (network namespaces available).
bool running_as_root();

}  // namespace velza::testing
