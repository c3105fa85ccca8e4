// The raw HTTP client of the media server tests.

#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velza::testing {

namespace {

// The size test comes first because std::equal is given no end for b. The casts keep bytes above
// 127 from reaching tolower as negative values, which is undefined.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> RawAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) {
            return v;
        }
    }
    // Keeps an absent header apart from one sent with an empty value.
    return std::nullopt;
}

std::string RawAnswer::name_as_sent(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) {
            return k;
        }
    }
    return "";
}

// A failed connect leaves fd_ at -1, which is what ok() tests; nothing is thrown.
RawConn::RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    close();
}

void RawConn::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Loops because the kernel may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the test binary.
bool RawConn::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Does at most one recv, so an answer may need several calls; a receive error gives "" as well.
std::string RawConn::read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return "";
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The wait is a budget for the whole read, not for each piece: the time left is worked out anew
// before each poll. Bytes are appended to out as they come, so it keeps what arrived even when the
// result is false. A receive error, such as a reset, counts as closed.
bool RawConn::read_to_close(std::string& out, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Without the blank line that ends the head, the result stays at its defaults: status 0, not
// complete.
RawAnswer parse_answer(const std::string& raw, bool head_request) {
    RawAnswer a;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return a;
    }
    const std::string head = raw.substr(0, end);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    // In "HTTP/1.1 200" the code starts at index 9 and takes 3 digits, so 12 characters are the
    // least that hold it.
    if (status_line.size() >= 12) {
        a.status = std::atoi(status_line.substr(9, 3).c_str());
    }
    // Here pos is the line break before the next header. On the last header the search gives npos,
    // which also serves as the "to the end" length for substr and then ends the loop.
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') {
            v.erase(0, 1);
        }
        a.headers.emplace_back(line.substr(0, colon), v);
    }
    std::string rest = raw.substr(end + 4);
    // These answers have no body whatever their headers say, so this comes before the framing
    // headers are looked at. Stray bytes are kept in body and make the answer incomplete.
    if (head_request || a.status == 304 || a.status == 204) {
        a.body = rest;
        a.complete = rest.empty();
        return a;
    }
    auto te = a.header("Transfer-Encoding");
    if (te && iequal(*te, "chunked")) {
        a.chunked = true;
        std::size_t p = 0;
        // Each round reads a hexadecimal size line, then that many bytes. For
        // "4\r\nWiki\r\n0\r\n\r\n": eol is 1 and n is 4, the data starts at 3, and p moves to 1 +
        // 2 + 4 + 2 = 9, where the size 0 ends the body.
        for (;;) {
            const auto eol = rest.find("\r\n", p);
            if (eol == std::string::npos) {
                break;
            }
            const std::size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
            if (n == 0) {
                a.complete = true;
                break;
            }
            // The data was cut off inside a chunk: keep the part that came and leave complete
            // false.
            if (eol + 2 + n > rest.size()) {
                a.body += rest.substr(eol + 2);
                break;
            }
            a.body += rest.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
        return a;
    }
    // Bytes beyond the announced length are dropped; with 7 bytes of an announced 10, body holds
    // the 7 and complete stays false.
    if (auto cl = a.header("Content-Length")) {
        const std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
        a.body = rest.substr(0, n);
        a.complete = rest.size() >= n;
        return a;
    }
    a.body = rest;
    a.complete = true;
    return a;
}

// A failed connect or send gives status 0. Asking for the close lets read_to_close end with the
// answer; if its time runs out, what has arrived is still parsed.
RawAnswer request(int port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& extra, const std::string& body) {
    RawConn c(port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : extra) {
        req += h + "\r\n";
    }
    if (!body.empty()) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    std::string raw;
    if (!c.ok() || !c.send(req)) {
        return {};
    }
    (void)c.read_to_close(raw, std::chrono::seconds(10));
    return parse_answer(raw, method == "HEAD");
}

}  // namespace velza::testing
