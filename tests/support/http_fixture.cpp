/*
 * Runs a small HTTP server for tests, plus a self-removing temporary folder. An acceptor thread
 * takes connections and gives each its own thread, which reads one request, records it, asks the
 * handler for a reply, sends that and closes. The mutex mu_ guards the recorded requests, the
 * handler and the list of open sockets, which the test, the acceptor and the connection threads
 * share. Waits inside the server are short or can be woken, so that the destructor can stop and
 * join every thread.
 */
#include "tests/support/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velza::testing {

namespace {

// A status not listed still needs some phrase on the status line, so it gets the word "Status".
std::string reason_for(int status) {
    switch (status) {
        case 200:
            return "OK";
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
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 412:
            return "Precondition Failed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// One send may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process; on such an error the rest is dropped silently.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one request from fd into `req`. False when the peer closed before a full request.
bool read_request(int fd, std::string& buffer, RecordedRequest& req) {
    // A recv may bring the head in pieces, or the head with part of the body, so everything
    // gathers in `buffer` and is addressed by offsets, which stay good when an append moves the
    // storage.
    std::size_t head_end = std::string::npos;
    char chunk[8192];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    std::string request_line = head.substr(0, pos);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3
    // and 6, giving "/x". With one space or none both searches agree and the target is "".
    req.target = sp1 == sp2 ? "" : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    bool chunked = false;
    // `pos` stands on the line break before the next header, hence the + 2. Without headers it is
    // npos and the loop is skipped; after the last header `next` is npos, which ends it.
    while (pos != std::string::npos && pos < head.size()) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.erase(0, 1);
        }
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            content_length = std::strtoull(value.c_str(), nullptr, 10);
        }
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 &&
            strcasecmp(value.c_str(), "chunked") == 0) {
            chunked = true;
        }
        // The moves empty name and value, so the comparisons above have to come first.
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    std::size_t body_start = head_end + 4;
    if (chunked) {
        // Decode chunks until the terminating zero-size chunk.
        std::string body;
        std::size_t at = body_start;
        // Each pass takes a size line, its data and the line break after it. For "5, hello, 0"
        // with body_start at 100, the first data starts at 103 and `at` becomes 110; the zero
        // chunk then moves it to 115, the end of the request.
        for (;;) {
            std::size_t line_end;
            while ((line_end = buffer.find("\r\n", at)) == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return false;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // The size is hexadecimal ("1a" is 26), and parsing stops at the first other
            // character, such as the line break.
            std::size_t size = std::strtoull(buffer.c_str() + at, nullptr, 16);
            std::size_t data_start = line_end + 2;
            while (buffer.size() < data_start + size + 2) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return false;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            body.append(buffer, data_start, size);
            at = data_start + size + 2;
            if (size == 0) {
                break;
            }
        }
        req.body = body;
        // raw keeps the chunk framing as it came, while body holds only the decoded data.
        req.raw = buffer.substr(0, at);
        buffer.erase(0, at);
    } else {
        // Without a Content-Length the length is 0, so the request ends with its head and the body
        // is "".
        while (buffer.size() < body_start + content_length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        req.body = buffer.substr(body_start, content_length);
        req.raw = buffer.substr(0, body_start + content_length);
        buffer.erase(0, body_start + content_length);
    }
    // Taken once the whole request is in, so it marks the end of the request, not its first byte.
    req.at = std::chrono::steady_clock::now();
    return true;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Sizes are compared first because strncasecmp looks at k.size() characters only: "Host"
        // would otherwise match a search for "Hostname".
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return "";
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const auto& h : headers) {
        names.push_back(h.first);
    }
    return names;
}

HttpFixture::HttpFixture(Handler handler, std::string bind_addr, int port)
    : bind_addr_(std::move(bind_addr)), handler_(std::move(handler)) {
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it picks the address
    // family.
    bool v6 = bind_addr_.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("fixture socket");
    }
    // Lets a fixture take a fixed port again while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, bind_addr_.c_str(), &a.sin6_addr);
        rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, bind_addr_.c_str(), &a.sin_addr);
        rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(listen_fd_, 128) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("fixture bind: ") + std::strerror(errno));
    }
    // With port 0 the system picks a free port at bind, so the real number has to be read back
    // from the socket.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started last, when the socket listens and port_ is set. A client may connect as soon as the
    // constructor returns, as the listen queue holds it until the acceptor comes round.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is joined first, so no connection or thread can be added
// afterwards. Shutting the open sockets then wakes threads blocked in recv, and they can be
// joined. A handler that is still running must return, or the join waits for it.
HttpFixture::~HttpFixture() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
        // The lock is released before the joins below, since each connection thread needs mu_ for
        // its last step. The sockets are only shut down here; serve closes them.
        std::lock_guard lk(mu_);
        for (int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& t : threads_) {
        t.join();
    }
}

std::string HttpFixture::base_url() const {
    if (bind_addr_.find(':') != std::string::npos) {
        return "http://[" + bind_addr_ + "]:" + std::to_string(port_);
    }
    return "http://" + bind_addr_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpFixture::requests() const {
    // Returns a copy, so the caller can go through it while new requests are being recorded.
    std::lock_guard lk(mu_);
    return requests_;
}

void HttpFixture::clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

void HttpFixture::set_handler(Handler handler) {
    // Requests already past the copy in serve finish with the old handler; later ones get the new
    // one.
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
}

// Counts requests held since the last clear(), including those whose answer is still pending. A
// timeout of zero gives false without looking.
bool HttpFixture::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lk(mu_);
            if (requests_.size() >= n) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void HttpFixture::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The time limit makes the loop look at stopping_ at least every 100 ms while no one
        // connects.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::vector<std::thread> done;
        std::lock_guard lk(mu_);
        // Finished threads are collected when the next connection arrives. Taking them out of
        // threads_ keeps the destructor from joining them a second time.
        for (auto id : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads_.end()) {
                done.push_back(std::move(*it));
                threads_.erase(it);
            }
        }
        // A thread id may be used again after its join, so an old entry left here could match a
        // live thread later.
        finished_.clear();
        for (auto& t : done) {
            // Each has done its last locked step; what is left is its return.
            t.join();
        }
        if (stopping_) {
            ::close(fd);
            break;
        }
        // The socket and its thread are listed under one lock. A very quick connection thread must
        // wait for mu_ before it removes its socket and reports itself finished, so both entries
        // are there by then.
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Each path through the loop ends in a break, so a connection carries one request, and bytes sent
// after it are dropped.
void HttpFixture::serve(int fd) {
    std::string buffer;
    for (;;) {
        RecordedRequest req;
        if (!read_request(fd, buffer, req)) {
            break;
        }
        Handler handler;
        {
            std::lock_guard lk(mu_);
            // Recorded before the handler runs, so a test can see a request whose answer is held
            // back. The handler is copied and called without the lock, so it may take its time or
            // call requests() and set_handler() itself.
            requests_.push_back(req);
            handler = handler_;
        }
        // An empty handler answers 200 with no body.
        FixtureReply reply = handler ? handler(req) : FixtureReply{};
        if (reply.held_until.valid()) {
            // In small steps too, for the same reason.
            while (!stopping_ && reply.held_until.wait_for(std::chrono::milliseconds(10)) !=
                                     std::future_status::ready) {
            }
        }
        if (reply.delay.count() > 0) {
            // Sleep in small steps so that a stopping fixture does not wait out long delays.
            auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stopping_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Comes after the waits, so a hang-up can be delayed too, and a stopping fixture sends
        // nothing.
        if (reply.hang_up || stopping_) {
            break;
        }
        if (!reply.raw.empty()) {
            send_all(fd, reply.raw);
            break;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
        // A Content-Length from the handler is sent as given, even if it differs from the body's
        // size, so a test can announce a length of its choice.
        bool has_length = false;
        for (const auto& [k, v] : reply.headers) {
            if (strcasecmp(k.c_str(), "Content-Length") == 0) {
                has_length = true;
            }
            out += k + ": " + v + "\r\n";
        }
        if (!has_length) {
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        // HEAD gets the headers a GET would get: a body of "hello" still announces Content-Length
        // 5, but no body bytes follow.
        if (req.method != "HEAD") {
            out += reply.body;
        }
        send_all(fd, out);
        break;
    }
    // Removal and close share one lock, so the destructor never shuts down a number that was
    // closed and given to another socket. The thread id goes in last, as it allows the acceptor to
    // join this thread.
    std::lock_guard lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    finished_.push_back(std::this_thread::get_id());
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velza-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = tmpl;
    owner_ = ::getpid();
}

TempDir::~TempDir() {
    // A forked child holds a copy of this object; the process id keeps its destructor from
    // deleting the folder the parent still uses.
    if (::getpid() != owner_) {
        return;
    }
    // With an error_code, remove_all reports failure there instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    // `name` may contain folders: "a/b.txt" creates "a" first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    // `out` is closed on return, so its buffered content is written out before the caller uses the
    // path.
    return p.string();
}

bool running_as_root() {
    // Asks for the effective user, which decides what the process may do, not the one who started
    // it.
    return ::geteuid() == 0;
}

}  // namespace velza::testing
