#pragma once
// A port held by a listener of the test's own, the way another program holds it, for the starts
// that must find their port taken. Reusable as the media server's own socket is, so a connection
// of an earlier test in TIME_WAIT on the port does not keep this one from taking it.

#include <string>

namespace velza::testing {

class TakenPort {
  public:
    // Takes `port` (0: a free one) on the IPv4 address `host`; ok() tells whether it could.
    explicit TakenPort(int port = 0, const std::string& host = "127.0.0.1");
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] int port() const { return port_; }
    // "HOST:PORT", as a listen address is written.
    [[nodiscard]] std::string address() const { return host_ + ":" + std::to_string(port_); }
    // Lets the port go before the value ends.
    void release();

  private:
    std::string host_;
    int fd_ = -1;
    int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago and that nobody listens on now: a connection to
// it is refused.
[[nodiscard]] int refused_port();

}  // namespace velza::testing
