/*
 * Gives the reliability tests a media server running on its own thread, a plain HTTP client to
 * talk to it, a deliberately slow server, and counters of threads, descriptors and memory. A
 * LiveCast fills a cast record, serves it from start() until stop(), and http_request and notify
 * reach it through its loopback port. DripServer plays the slow remote side with one thread per
 * connection. Its loops check a shared stop flag between short waits, so that the destructor can
 * join them.
 */
#include "tests/support/rig.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros; Clang answers through __has_feature below.
#define VELZA_RIG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test has a line of its own because a preprocessor without __has_feature could not
// parse the call in the same condition.
#define VELZA_RIG_SANITIZED 1
#endif
#endif
#ifdef VELZA_RIG_SANITIZED
// The sanitizers' allocator count (declared here: GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velza::reliability {

// Texts are matched exactly, so "playing" in lower case would count as other.
void CountingScreen::show_status(const std::string& status) {
    if (status == "Playing") {
        ++playing;
    } else if (status == "Paused") {
        ++paused;
    } else if (status == "Stopped") {
        ++stopped;
    } else {
        ++other;
    }
}

LiveCast::LiveCast(const std::string& renderer_base, httphandlers::MediaValue media,
                   std::string media_type, bool transcode, const std::string& addr,
                   std::optional<httphandlers::AllowedPeers> allowed)
    : media_(std::move(media)) {
    record = soapcalls::make_cast_record();
    record->av_transport_control_url = renderer_base + "/AVTransport/control";
    record->av_transport_event_url = renderer_base + "/AVTransport/event";
    record->rendering_control_url = renderer_base + "/RenderingControl/control";
    // The routes take the paths alone; the port of these texts plays no part in serving.
    record->media_url = "http://127.0.0.1:3500/media.bin";
    record->subtitles_url = "http://127.0.0.1:3500/subs.srt";
    record->callback_url = "http://127.0.0.1:3500/cb";
    record->media_type = std::move(media_type);
    record->transcode = transcode;
    // Reads media_, not the parameter, which has been moved from by now. Only media held as a
    // string and sent without transcoding is marked seekable.
    record->seekable = !transcode && std::holds_alternative<std::string>(media_);
    srv = allowed ? httphandlers::make_media_server(addr, std::move(*allowed))
                  : httphandlers::make_media_server(addr);
}

// The serving thread uses members through this, so it has to be joined before they are destroyed.
LiveCast::~LiveCast() {
    stop();
}

// Blocks until serve() reports through started_, and only then reads the port. Don't call it again
// while the thread is still joinable: assigning over a joinable std::thread ends the process.
Status LiveCast::start() {
    thread_ = std::thread([this] {
        auto st = srv->serve(started_, media_, subtitles, record, screen);
        (void)st;
    });
    auto st = started_.wait();
    port_ = srv->port();
    return st;
}

// The joinable test lets this run without a start and again from the destructor after an explicit
// stop.
void LiveCast::stop() {
    srv->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Uses the port stored by start(), unlike the fixed text in the record, so call it after that.
std::string LiveCast::callback_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/cb";
}

std::string Answer::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return "";
}

// The caller owns the descriptor returned; -1 means no connection. The time-outs are set after
// connect, so they limit later sends and receives only.
int connect_loopback(int port, std::chrono::milliseconds recv_timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval record{};
    // A timeval splits the time: 1500 ms becomes 1 s and 500000 us.
    record.tv_sec = recv_timeout.count() / 1000;
    record.tv_usec = (recv_timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &record, sizeof record);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &record, sizeof record);
    return fd;
}

// Carries on after a partial write or an interrupted call; a send time-out on the socket ends it
// with false.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Leaves the answer untouched, status 0, when the head is incomplete or is not HTTP/1.x. The body
// is stored as received, with any chunk framing still in it.
void parse_head(const std::string& raw, Answer& a) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.")) {
        return;
    }
    a.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::size_t pos = raw.find("\r\n");
    // Here pos stands on the line break before a header. In "HTTP/1.1 204 No Content\r\nA:
    // b\r\n\r\n" it starts at 23, the line is "A: b", and next is 29, which equals end and stops
    // the loop.
    while (pos < end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        pos = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        a.headers.emplace_back(line.substr(0, colon), value);
    }
    a.body = raw.substr(end + 4);
}

}  // namespace

// The wait is used twice: as the socket time-out of each receive and as the limit checked between
// receives. A receive begun just before the limit can therefore run past it.
Answer http_request(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& extra, const std::string& body,
                    std::chrono::milliseconds wait) {
    Answer a;
    int fd = connect_loopback(port, wait);
    if (fd < 0) {
        return a;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& line : extra) {
        req += line + "\r\n";
    }
    // POST and NOTIFY state their length even when it is 0, so the server need not guess whether a
    // body follows.
    if (!body.empty() || method == "POST" || method == "NOTIFY") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    std::string raw;
    if (send_all(fd, req)) {
        char buf[65536];
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) {
                // Set only by an orderly end from the server; a time-out or a reset leaves it
                // false, though status and body may still be filled from what arrived.
                a.closed = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    parse_head(raw, a);
    return a;
}

// Returns the status, or -1 when no answer could be parsed. An empty sid leaves the SID header out
// altogether.
int notify(int port, const std::string& path, const std::string& sid, const std::string& body,
           unsigned seq) {
    std::vector<std::string> extra = {"CONTENT-TYPE: text/xml; charset=\"utf-8\"", "NT: upnp:event",
                                      "NTS: upnp:propchange", "SEQ: " + std::to_string(seq)};
    if (!sid.empty()) {
        extra.push_back("SID: " + sid);
    }
    Answer a = http_request(port, "NOTIFY", path, extra, body, std::chrono::seconds(10));
    return a.status == 0 ? -1 : a.status;
}

DripServer::DripServer(std::string head, std::chrono::milliseconds gap, bool endless)
    : head_(std::move(head)), gap_(gap), endless_(endless) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one, which getsockname reads
    // back below. On failure no acceptor is started, which the destructor allows for.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ADD_FAILURE() << "drip server cannot listen";
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waits at most 50 ms at a time so that the stop flag is noticed even when nobody
            // connects.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lk(mu_);
                conns_.emplace_back([this, fd] { serve(fd); });
            }
        }
    });
}

// The order matters: once the acceptor is joined nothing adds to conns_, so the list can be walked
// without the lock. The listening socket is closed last, when no thread polls it any more.
DripServer::~DripServer() {
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (auto& t : conns_) {
        t.join();
    }
    ::close(listen_fd_);
}

std::string DripServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Owns fd and closes it on each way out. A client that hangs up before its request head is
// complete is not counted.
void DripServer::serve(int fd) {
    std::string got;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (!stopping_ && (head_end = got.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // Sends one byte per gap: a head of 40 bytes with a gap of 100 ms takes about 4 seconds. The
    // flag is checked before each byte, so stopping waits for one gap at most here.
    for (std::size_t i = 0; i < head_.size() && !stopping_; ++i) {
        if (!send_all(fd, std::string_view(head_).substr(i, 1))) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(gap_);
    }
    if (endless_) {
        const std::string filler(16 * 1024, 'x');
        while (!stopping_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            // Writable may mean room for only part of the filler. Without MSG_DONTWAIT the send
            // could block on a client that stops reading, and the stop flag would not be seen.
            // EAGAIN just goes round again.
            if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                break;
            }
        }
    }
    ::close(fd);
}

// Counts the calling thread too. If the folder cannot be opened the iterator equals the end at
// once and the result is 0.
int thread_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Listing the folder opens a descriptor that shows up in the listing, hence the one taken off.
int fd_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n - 1;  // the iterator's own descriptor
}

// The first two fields of statm are the total and the resident size in pages: 2560 resident pages
// of 4096 bytes give 10485760.
std::size_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The sanitizers replace malloc, so glibc's own count would miss their allocations. Compare
// figures only within one build.
std::size_t heap_bytes() {
#ifdef VELZA_RIG_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

bool sanitized_build() {
#ifdef VELZA_RIG_SANITIZED
    return true;
#else
    return false;
#endif
}

// The predicate runs on the calling thread and is tested before the clock, so it is tried at least
// once even with a wait of 0, and once more after the last sleep.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velza::reliability
