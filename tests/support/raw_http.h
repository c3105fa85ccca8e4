#pragma once
// A raw HTTP/1.1 client for the media server tests: requests are written byte for byte and the
// answer is read as it comes off the socket, so status lines, header names and their case,
// chunked framing and the moment a connection ends can all be checked.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velza::testing {

struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;  // de-chunked when the answer was chunked
    bool chunked = false;
    bool complete = false;  // the framing said the body is all there
    // First value of a header, names compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The name exactly as the server wrote it, "" when absent.
    [[nodiscard]] std::string name_as_sent(std::string_view name) const;
};

class RawConn {
  public:
    explicit RawConn(int port);
    ~RawConn();
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads what arrives within the wait; "" on time-out or end.
    std::string read_some(std::chrono::milliseconds wait);
    // Reads until the server closes or the wait runs out; true when it closed.
    bool read_to_close(std::string& out, std::chrono::milliseconds wait);
    void close();

  private:
    int fd_ = -1;
};

// Parses a whole raw answer (headers, then a body framed by Content-Length, chunks or close).
[[nodiscard]] RawAnswer parse_answer(const std::string& raw, bool head_request);

// One request with "Connection: close" added, the answer read to the close (at most 10 s).
// `extra` holds header lines such as "Range: bytes=0-99".
[[nodiscard]] RawAnswer request(int port, const std::string& method, const std::string& target,
                                const std::vector<std::string>& extra = {},
                                const std::string& body = "");

}  // namespace velza::testing
