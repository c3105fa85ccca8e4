#include "tests/support/dropped_syn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velza::testing {

namespace {

// How long a filler's handshake may take before the queue counts as full: loopback completes one
// in microseconds, so a connection still pending after this is one whose SYN was dropped.
constexpr int kHandshakeMs = 300;
// Far more than a backlog of 0 takes (one or two); a queue that never fills ends here.
constexpr int kMostFillers = 64;

}  // namespace

DroppedSynPort::DroppedSynPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    // Connections that complete sit in the accept queue, which nobody empties; once it is full
    // the next SYN is dropped, and that connection stays pending.
    for (int i = 0; i < kMostFillers; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return;
        }
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            continue;
        }
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, kHandshakeMs) == 0) {
            ok_ = true;
            return;
        }
    }
}

DroppedSynPort::~DroppedSynPort() {
    for (int fd : fillers_) {
        ::close(fd);
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

std::string DroppedSynPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace velza::testing
