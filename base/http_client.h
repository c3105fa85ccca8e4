#pragma once
// The HTTP client, on libcurl. Header names go on the wire in exactly the case given, after the
// Host line and in ascending byte order of their names; curl's own Accept line and the
// "Expect: 100-continue" handshake are suppressed. Errors read like
//   Get "http://host/x": <cause>
// (the method with only its first letter upper-case, the URL quoted, then the transport's reason,
// e.g. "dial tcp 10.0.0.5:80: connect: connection refused").

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velza {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to case; nullopt when absent.
[[nodiscard]] std::optional<std::string> header_value(const HeaderList& headers,
                                                      std::string_view name);

// The head of an answer (status line and headers) as the client reads it.
struct AnswerHead {
    int status = 0;
    std::string status_text;  // code and reason, e.g. "200 OK"
    HeaderList headers;       // in the order received, names as received
};

enum class HeadLine { Status, Header, End, Other };

// Reads one line of an answer's head, with or without its line end, as the transfer hands it
// over: a status line ("HTTP/...") starts the head anew, an indented line continues the header
// before it, an empty line ends the head; a line without a colon is passed over (Other).
HeadLine read_head_line(AnswerHead& head, std::string_view line);

struct HttpRequest {
    std::string method = "GET";  // GET, POST, SUBSCRIBE, UNSUBSCRIBE, ...
    std::string url;
    HeaderList headers;  // sent as given (case kept), sorted by name
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::string status_text;  // code and reason as received, e.g. "200 OK"
    HeaderList headers;       // in the order received, names as received
    std::string body;         // at most HttpOptions::max_body bytes; the rest is dropped
    std::string final_url;    // after redirects
};

struct HttpOptions {
    // Overall time for the whole exchange; none when unset.
    std::optional<std::chrono::milliseconds> timeout;
    // Time to establish the connection; none (the system's own limit) when unset.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Time allowed with no byte arriving once connected; none when unset.
    std::optional<std::chrono::milliseconds> idle_timeout;
    int max_redirects = 10;  // a further redirect fails with "stopped after 10 redirects"
    // Called with the target of each redirect before it is followed; returning true stops there
    // and the redirect answer itself is returned.
    std::function<bool(const std::string& location)> stop_at_redirect;
    // A peer that is one host (a renderer) must not send the request on to another: a redirect
    // whose target names another host than the first request's (another port is the same host)
    // is not followed, and the exchange fails with
    //   <Op> "<url>": redirect to another host refused: "<target>"
    bool same_host_only = false;
    std::size_t max_body = 1u << 20;  // bytes of the body kept
};

// One exchange, the whole body read (up to max_body).
[[nodiscard]] Result<HttpResponse> http_do(const HttpRequest& req, const HttpOptions& opts = {});

// An exchange whose body is read as it arrives. open returns once the status and headers are
// in; reading blocks until data comes; memory stays bounded by a small buffer whatever the
// length; close (or destruction) ends the transfer at once, from any thread. max_body does not
// apply (the reader decides how much it takes); timeout bounds the whole exchange, body included.
// A header name or value that would break the request's lines is refused (in both calls).
class HttpBodyStream : public ByteStream {
  public:
    ~HttpBodyStream() override = default;
    [[nodiscard]] virtual int status() const = 0;
    [[nodiscard]] virtual const std::string& status_text() const = 0;
    [[nodiscard]] virtual const HeaderList& headers() const = 0;
    // The URL that gave this answer, after redirects.
    [[nodiscard]] virtual const std::string& final_url() const = 0;
};

[[nodiscard]] Result<std::unique_ptr<HttpBodyStream>> http_open(const HttpRequest& req,
                                                                const HttpOptions& opts = {});

// Method as it names an operation in error texts: "Get", "Post", "Subscribe".
[[nodiscard]] std::string http_op_name(std::string_view method);

}  // namespace velza
