#pragma once
// Reading one HTTP/1.x request at a time out of the bytes a connection delivers: the request line
// and headers, then a body framed by Content-Length or by chunks. The bytes come in whatever
// pieces the network hands over; the reader takes what belongs to the request and leaves the rest
// (the next request of a pipelining client) where it is. Everything here is outside input, read
// without trust: lengths are bounded, and a malformed request is refused with the status that
// says why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httphandlers/http_server.h"

namespace velza::httphandlers {

class RequestReader {
  public:
    // The request line and headers of one request may take at most this much.
    static constexpr std::size_t kHeaderLimit = 16 * 1024;

    enum class Step {
        more,      // everything in the buffer is taken: read more
        head,      // request() has its line and headers, no body yet: the next take reads on
        complete,  // request() is whole
        refused,   // refusal() says with which status; the connection ends after the answer
    };

    // body_limit: what the request keeps of a body (the rest is read and dropped, and the
    // request says body_too_large).
    explicit RequestReader(std::size_t body_limit)
        : default_limit_(body_limit), body_limit_(body_limit) {}

    // Takes what it can from the front of `in`. Every request stops once at `head`, so that its
    // head can be judged before any of its body is read; after `complete` the next call starts
    // the next request.
    Step take(std::string& in);
    // What the current request keeps of its body (set at `head`; later requests keep the limit
    // the reader was made with).
    void set_body_limit(std::size_t limit);

    [[nodiscard]] Request& request() { return req_; }
    [[nodiscard]] int refusal() const { return refusal_; }
    // Whether the header is in and the client waits for "100 Continue" before its body; true once
    // per request.
    [[nodiscard]] bool take_continue() { return std::exchange(continue_, false); }
    // Whether the header is in and its body is still coming: a slow upload is no idle client.
    [[nodiscard]] bool reading_body() const {
        return phase_ != Phase::idle && phase_ != Phase::head;
    }

  private:
    enum class Phase { idle, head, body, chunk_size, chunk_data, chunk_end, trailer };

    Step take_head(std::string& in);
    Step take_body(std::string& in);
    Step refuse(int status);
    void keep(std::string& in, std::size_t n);

    std::size_t default_limit_;
    std::size_t body_limit_;
    Request req_;
    Phase phase_ = Phase::idle;
    bool head_told_ = false;       // `head` was just returned: the next take goes on with the body
    std::size_t scanned_ = 0;      // of the buffer, looked through for the header's end
    std::uint64_t body_left_ = 0;  // of the Content-Length, or of the current chunk
    bool continue_ = false;
    int refusal_ = 0;
};

// Whether a comma-separated header value lists a token ("Connection: keep-alive, Upgrade"),
// compared without regard to case.
[[nodiscard]] bool lists_token(const std::optional<std::string>& value, std::string_view token);

}  // namespace velza::httphandlers
