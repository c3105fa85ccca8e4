// Fuzz target: the event loop of the HTTP server itself, not only its request reader. Each input
// is the byte stream of one client connection, handed to a running server as one end of a socket
// pair and written in pieces (the first input byte picks the cuts) while the answers are read as
// they come; then the client ends its side. Routes cover every body kind (bytes, a file, file
// ranges, a stream with and without its length, one longer than it says), a route that runs
// aside, and a head check that refuses some requests before their body. Beyond "no crash": the
// connection always ends, and what came back is a sequence of whole answers, each a status line
// of HTTP/1.1 with headers and a body framed as its headers say (the last one may be cut short
// only when the connection ended under it).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/stream.h"
#include "base/text.h"
#include "fuzz/require.h"
#include "httphandlers/http_server.h"
#include "httphandlers/serve_content.h"

using velza::fuzz::require;
using namespace velza::httphandlers;

namespace {

const std::string& content() {
    static const std::string c = [] {
        std::string s(70000, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>('a' + i % 26);
        }
        return s;
    }();
    return c;
}

// A file with the content, opened once; each answer gets a descriptor of its own.
int content_file() {
    static const int fd = [] {
        char name[] = "/tmp/velza-fuzz-loop-XXXXXX";
        const int f = ::mkstemp(name);
        require(f >= 0);
        ::unlink(name);
        require(::write(f, content().data(), content().size()) ==
                static_cast<ssize_t>(content().size()));
        return f;
    }();
    return fd;
}

HttpServer& server() {
    static HttpServer* s = [] {
        static Mux mux;
        mux.handle("/bytes", [](const Request& r, Response& w) {
            w.body_bytes(r.method + " " + r.path + " " + std::to_string(r.body.size()));
        });
        mux.handle("/big", [](const Request&, Response& w) { w.body_bytes(content()); });
        mux.handle("/file", [](const Request& r, Response& w) {
            // Ranges, conditions and multipart answers from an open file.
            serve_content_file(r, w, "file.bin", std::chrono::system_clock::from_time_t(1655632800),
                               ::dup(content_file()), content().size());
        });
        mux.handle("/stream", [](const Request&, Response& w) {
            w.body_stream(velza::memory_stream(content().substr(0, 5000)));
        });
        mux.handle("/stream-length", [](const Request&, Response& w) {
            w.body_stream(velza::memory_stream(content().substr(0, 5000)), 5000);
        });
        mux.handle("/stream-long", [](const Request&, Response& w) {
            w.body_stream(velza::memory_stream(content().substr(0, 5000)), 100);
        });
        mux.handle("/stream-short", [](const Request&, Response& w) {
            w.body_stream(velza::memory_stream("short"), 100);
        });
        mux.handle("/none", [](const Request&, Response& w) { w.body_none(); });
        mux.handle("/head", [](const Request&, Response& w) { w.body_head(12345); });
        mux.handle(
            "/aside", [](const Request& r, Response& w) { w.body_bytes(r.body); },
            /*may_block=*/true, 256);
        mux.handle(
            "/echo", [](const Request& r, Response& w) { w.body_bytes(r.body); }, false, 64);
        ServerOptions o;
        o.threads = 2;
        o.header_timeout = std::chrono::milliseconds(500);
        o.may_block = [](const Request& r) { return mux.route_may_block(r); };
        o.check_head = [](const Request& head, Response& refusal) -> std::optional<std::size_t> {
            if (head.path == "/forbidden") {
                refusal.error(403, "403 forbidden");
                return std::nullopt;
            }
            return mux.route_body_limit(head);
        };
        auto* srv = new HttpServer(
            "127.0.0.1:0", [](const Request& r, Response& w) { mux.serve_http(r, w); }, o);
        require(srv->listen().has_value());
        return srv;
    }();
    return *s;
}

// Reads a chunked body from `at`; false when the bytes end first.
bool skip_chunks(std::string_view out, std::size_t& at) {
    for (;;) {
        const auto nl = out.find("\r\n", at);
        if (nl == std::string_view::npos) {
            return false;
        }
        std::uint64_t size = 0;
        std::size_t i = at;
        for (; i < nl && velza::hex_value(out[i]) >= 0; ++i) {
            size = size * 16 + static_cast<unsigned>(velza::hex_value(out[i]));
        }
        require(i > at);  // a chunk line starts with its size
        at = nl + 2;
        if (size == 0) {
            if (out.substr(at, 2) != "\r\n") {
                return false;
            }
            at += 2;
            return true;
        }
        if (out.size() - at < size + 2) {
            return false;
        }
        require(out.substr(at + size, 2) == "\r\n");
        at += size + 2;
    }
}

// Walks the answers; a cut is allowed only at the end.
void check_answers(std::string_view out) {
    std::size_t at = 0;
    while (at < out.size()) {
        require(out.substr(at).starts_with("HTTP/1.1 "));
        const auto end = out.find("\r\n\r\n", at);
        if (end == std::string_view::npos) {
            return;  // the connection ended in the middle of a header
        }
        const std::string_view head = out.substr(at, end + 4 - at);
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        require(status >= 100 && status <= 599);
        at = end + 4;
        if (status == 100) {
            continue;
        }
        std::optional<std::uint64_t> length;
        bool chunked = false;
        bool close = false;
        std::size_t line = head.find("\r\n") + 2;
        while (line + 2 < head.size()) {
            const auto next = head.find("\r\n", line);
            const std::string_view h = head.substr(line, next - line);
            const auto colon = h.find(':');
            require(colon != std::string_view::npos);
            const std::string_view name = h.substr(0, colon);
            const std::string_view value = velza::trim_header_text(h.substr(colon + 1));
            if (velza::iequals(name, "Content-Length")) {
                require(!length);  // one framing only
                length = velza::whole_number<std::uint64_t>(value);
                require(length.has_value());
            } else if (velza::iequals(name, "Transfer-Encoding")) {
                chunked = value == "chunked";
            } else if (velza::iequals(name, "Connection")) {
                close = velza::iequals(value, "close");
            }
            line = next + 2;
        }
        require(!(length && chunked));
        if (status == 204 || status == 304) {
            continue;
        }
        if (chunked) {
            if (out.substr(at).starts_with("HTTP/1.1 ")) {
                return;  // the answer to a HEAD, as below
            }
            if (!skip_chunks(out, at)) {
                return;
            }
        } else if (length) {
            // A HEAD answer announces a length and sends nothing, and which request was a HEAD
            // is the reader's to know: past an answer that may be one, the rest goes unchecked.
            if (out.substr(at).starts_with("HTTP/1.1 ") && *length != 0) {
                return;
            }
            if (out.size() - at < *length) {
                return;
            }
            at += *length;
        } else {
            require(close);  // only the end of the connection can frame it
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 16 * 1024) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpServer& srv = server();
    int pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
    const int client = pair[0];
    srv.adopt(velza::UniqueFd(pair[1]), "10.0.0.7");
    std::uint32_t x = data[0] | 1u;
    std::size_t sent = 0;
    bool shut = false;
    std::string out;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (;;) {
        if (sent == bytes.size() && !shut) {
            ::shutdown(client, SHUT_WR);
            shut = true;
        }
        pollfd p{client, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&p, 1, 200);
        require(std::chrono::steady_clock::now() < give_up);  // the connection must end
        if (ready <= 0) {
            continue;
        }
        if (p.revents & POLLOUT) {
            x = x * 1103515245u + 12345u;
            const std::size_t n = std::min<std::size_t>(bytes.size() - sent, 1 + (x >> 16) % 64);
            const ssize_t w = ::send(client, bytes.data() + sent, n, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN) {
                sent = bytes.size();  // the server ended the connection
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(client, buf, sizeof buf, 0);
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                break;
            }
        }
    }
    ::close(client);
    check_answers(out);
    return 0;
}
