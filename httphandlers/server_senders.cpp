// The answer on the wire: the status line and headers with the framing the server chooses (a
// length, chunks, or the end of the connection), then one sender per body kind: memory with
// send, a file or ranges of one with sendfile straight from the page cache, a stream from its
// pump as it arrives. A file goes out in as large pieces as the socket takes, so one fast client
// costs a few system calls per megabyte, and each connection gets a bounded turn before the
// others.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "base/text.h"
#include "httphandlers/http_date.h"
#include "httphandlers/reason_phrase.h"
#include "httphandlers/server_core.h"

namespace velza::httphandlers {

namespace {

// A file answer at least this long is corked while it is sent: the stack then builds every
// packet full instead of sending what each sendfile call leaves at its end, which on a fast link
// costs a third less CPU per byte. Shorter answers (a renderer's 64 KiB ranges) leave with their
// header through MSG_MORE alone, which saves the two system calls of the cork.
constexpr std::uint64_t kCorkAt = 256 * 1024;
// A body this small leaves with its header in one segment.
constexpr std::size_t kInlineBody = 16 * 1024;

// Whether the status forbids a body (and its Content-Length).
bool bodiless_status(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The outcome of one call that sends: its bytes counted in `done` and the budget, or why it
// stopped (the socket is full, or the connection failed).
template <typename Count>
std::optional<Progress> went(ssize_t n, Count& done, std::uint64_t& budget) {
    if (n < 0) {
        if (errno == EINTR) {
            return std::nullopt;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::blocked : Progress::cut;
    }
    done += static_cast<Count>(n);
    budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
    return std::nullopt;
}

}  // namespace

void Loop::start_answer(Conn& c, Response& resp) {
    const bool head = c.req.method == "HEAD";
    const bool bodiless = bodiless_status(resp.status);
    Response::Body body = std::exchange(resp.body(), Response::Body{Response::None{}});
    c.close_after = !c.keep_alive;
    bool chunked = false;

    // The framing of the body: its length, chunks, or the end of the connection.
    std::optional<std::uint64_t> length;
    if (auto* b = std::get_if<Response::Bytes>(&body)) {
        length = b->len;
    } else if (auto* f = std::get_if<Response::File>(&body)) {
        length = f->span.length;
    } else if (auto* p = std::get_if<Response::Pieces>(&body)) {
        std::uint64_t total = 0;
        for (const auto& piece : p->pieces) {
            total += piece.bytes.size() + (piece.span ? piece.span->length : 0);
        }
        length = total;
    } else if (auto* h = std::get_if<Response::Head>(&body)) {
        length = h->length;
    } else if (auto* s = std::get_if<Response::Stream>(&body)) {
        length = s->length;
        if (!length) {
            if (c.req.version == "HTTP/1.1" && !s->to_close) {
                chunked = true;
            } else {
                c.close_after = true;
            }
        }
    } else {
        // No body and no length: the end of the connection frames it (even for HEAD).
        c.close_after = true;
    }
    if (bodiless) {
        chunked = false;
    }

    // What is left of an interim "100 Continue" goes first: cut off, it would garble the answer.
    std::string& out = c.out;
    out.erase(0, c.out_sent);
    c.out_sent = 0;
    out += "HTTP/1.1 ";
    out += std::to_string(resp.status);
    out += ' ';
    out += reason_phrase(resp.status);
    out += "\r\n";
    if (lists_token(resp.get("Connection"), "close")) {
        c.close_after = true;
    }
    if (c.close_after) {
        out += "Connection: close\r\n";
    } else if (c.req.version != "HTTP/1.1") {
        out += "Connection: Keep-Alive\r\n";
    }
    if (!resp.has("Date")) {
        out += "Date: ";
        out += http_date(std::chrono::system_clock::now());
        out += "\r\n";
    }
    for (const auto& [k, v] : resp.headers) {
        if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) {
            continue;  // the framing is the server's
        }
        if (iequals(k, "Connection")) {
            continue;  // said above
        }
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!bodiless) {
        if (length) {
            out += "Content-Length: ";
            out += std::to_string(*length);
            out += "\r\n";
        } else if (chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    out += "\r\n";

    // The sender of the body, if one follows the header.
    c.sender = NoBodySender{};
    const bool body_follows = !head && !bodiless && !std::holds_alternative<Response::Head>(body) &&
                              !std::holds_alternative<Response::None>(body);
    if (!body_follows) {
        // Closes an owned descriptor, ends an unstarted stream.
        Response dropped;
        dropped.body() = std::move(body);
    } else if (auto* b = std::get_if<Response::Bytes>(&body)) {
        if (b->len <= kInlineBody) {
            out.append(b->data, b->len);
        } else {
            c.sender = BytesSender{std::move(b->keep), b->data, b->len, 0};
        }
    } else if (auto* f = std::get_if<Response::File>(&body)) {
        c.sender = FileSender{std::move(f->fd), f->span.offset, f->span.offset + f->span.length};
    } else if (auto* p = std::get_if<Response::Pieces>(&body)) {
        c.sender = PiecesSender{std::move(p->fd), std::move(p->pieces), 0, 0};
    } else if (auto* s = std::get_if<Response::Stream>(&body)) {
        auto pump = std::make_shared<StreamPump>();
        pump->core = weak_core.lock();
        pump->loop = this;
        pump->conn_id = c.id;
        pump->stream = std::move(s->stream);
        pump->done = std::exchange(s->done, nullptr);
        c.sender = StreamSender{pump, length, chunked, 0};
        StreamPump::start(pump);
    }
    if ((std::holds_alternative<FileSender>(c.sender) ||
         std::holds_alternative<PiecesSender>(c.sender)) &&
        length && *length >= kCorkAt) {
        const int on = 1;
        c.corked = ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    c.phase = Conn::Phase::sending;
}

// Sends what `out` holds; `more`: a body follows it at once.
Progress Loop::send_out(Conn& c, std::uint64_t& budget, bool more) {
    while (c.out_sent < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                                 MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (auto stop = went(n, c.out_sent, budget)) {
            if (*stop == Progress::cut) {
                close_conn(c);
            }
            return *stop;
        }
    }
    c.out.clear();
    c.out_sent = 0;
    return Progress::done;
}

namespace {

// The senders: each sends from where it got to until its body is out, the socket is full, or
// the turn is used. What one puts in `out` (a piece's text, a chunk) goes first on the next
// round; a sender returns `done` with `out` empty only when its body is over.

// What the socket took of a sendfile of the file's span; `cut` when the file ended under us: the
// client must be able to tell that it got less.
std::optional<Progress> send_file_span(int sock, int file, std::uint64_t& pos, std::uint64_t left,
                                       std::uint64_t& budget) {
    off_t off = static_cast<off_t>(pos);
    const ssize_t n =
        ::sendfile(sock, file, &off, static_cast<std::size_t>(std::min(left, budget)));
    if (n == 0) {
        return Progress::cut;
    }
    return went(n, pos, budget);
}

Progress send_bytes(Conn& c, BytesSender& s, std::uint64_t& budget) {
    while (s.pos < s.len) {
        if (budget == 0) {
            return Progress::turn;
        }
        if (auto stop = went(::send(c.fd.get(), s.data + s.pos, s.len - s.pos, MSG_NOSIGNAL), s.pos,
                             budget)) {
            return *stop;
        }
    }
    return Progress::done;
}

Progress send_file(Conn& c, FileSender& s, std::uint64_t& budget) {
    while (s.pos < s.end) {
        if (budget == 0) {
            return Progress::turn;
        }
        if (auto stop = send_file_span(c.fd.get(), s.fd.get(), s.pos, s.end - s.pos, budget)) {
            return *stop;
        }
    }
    return Progress::done;
}

Progress send_pieces(Conn& c, PiecesSender& s, std::uint64_t& budget) {
    while (s.piece < s.pieces.size()) {
        const BodyPiece& piece = s.pieces[s.piece];
        if (s.pos < piece.bytes.size()) {
            c.out.assign(piece.bytes, s.pos, std::string::npos);
            s.pos = piece.bytes.size();
            return Progress::done;  // `out` first
        }
        const std::uint64_t in_span = s.pos - piece.bytes.size();
        const std::uint64_t span_len = piece.span ? piece.span->length : 0;
        if (in_span >= span_len) {
            ++s.piece;
            s.pos = 0;
            continue;
        }
        if (budget == 0) {
            return Progress::turn;
        }
        std::uint64_t at = piece.span->offset + in_span;
        const std::uint64_t from = at;
        auto stop = send_file_span(c.fd.get(), s.fd.get(), at, span_len - in_span, budget);
        s.pos += at - from;
        if (stop) {
            return *stop;
        }
    }
    return Progress::done;
}

Progress send_stream(Conn& c, StreamSender& s, std::uint64_t& budget) {
    if (budget == 0) {
        return Progress::turn;
    }
    StreamPump& p = *s.pump;
    bool ended = false;
    bool failed = false;
    {
        std::lock_guard lk(p.mu);
        std::size_t n = std::min(StreamPump::kChunk, p.buf.size() - p.head);
        if (s.length && s.sent + n > *s.length) {
            // The stream gives more than it announced: the answer ends at its length, and the
            // connection with it, or the rest would read as the start of the next answer.
            n = static_cast<std::size_t>(*s.length - s.sent);
            c.close_after = true;
            if (n == 0) {
                return Progress::done;
            }
        }
        if (n > 0) {
            if (s.chunked) {
                char size[20];
                std::snprintf(size, sizeof size, "%zX\r\n", n);
                c.out += size;
            }
            c.out.append(p.buf, p.head, n);
            if (s.chunked) {
                c.out += "\r\n";
            }
            p.head += n;
            s.sent += n;
            p.room.notify_all();
            return Progress::done;  // `out` first
        }
        ended = p.ended;
        failed = p.failed;
    }
    if (!ended) {
        return Progress::waiting;
    }
    if (failed || (s.length && s.sent < *s.length)) {
        // The client must be able to tell that it got less.
        return Progress::cut;
    }
    return Progress::done;
}

}  // namespace

// Sends the body from where it got to. `done` means the whole answer is out.
Progress Loop::send_body(Conn& c, std::uint64_t& budget) {
    for (;;) {
        Progress p = std::visit(
            [&](auto& s) -> Progress {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, NoBodySender>) {
                    return Progress::done;
                } else if constexpr (std::is_same_v<S, BytesSender>) {
                    return send_bytes(c, s, budget);
                } else if constexpr (std::is_same_v<S, FileSender>) {
                    return send_file(c, s, budget);
                } else if constexpr (std::is_same_v<S, PiecesSender>) {
                    return send_pieces(c, s, budget);
                } else {
                    return send_stream(c, s, budget);
                }
            },
            c.sender);
        if (p == Progress::cut) {
            close_conn(c);
            return p;
        }
        if (p != Progress::done) {
            return p;
        }
        if (c.out.empty()) {
            if (auto* s = std::get_if<StreamSender>(&c.sender); s && s->chunked) {
                // The last chunk.
                c.out = "0\r\n\r\n";
                s->chunked = false;
            } else {
                return Progress::done;
            }
        }
        const bool more = !std::holds_alternative<NoBodySender>(c.sender);
        if (auto q = send_out(c, budget, more); q != Progress::done) {
            return q;
        }
    }
}

void Loop::finish_answer(Conn& c) {
    release_body(c);
    if (c.corked) {
        // Out goes the last part of the body.
        const int off = 0;
        ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        c.corked = false;
    }
    c.out.clear();
    c.out_sent = 0;
    if (c.close_after || core->stopping.load(std::memory_order_relaxed)) {
        // What the client still sends is not read; ending our side first lets the answer arrive
        // whole before the connection goes.
        ::shutdown(c.fd.get(), SHUT_WR);
        close_conn(c);
        return;
    }
    c.req = Request{};
    c.phase = Conn::Phase::reading_head;
    c.since = Clock::now();
}

void Loop::release_body(Conn& c) {
    if (auto* s = std::get_if<StreamSender>(&c.sender)) {
        s->pump->abandon();
    }
    c.sender = NoBodySender{};
    c.job.reset();
}

}  // namespace velza::httphandlers
