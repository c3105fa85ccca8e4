/*
 * Keeps a TCP port occupied by binding and listening on it for as long as the object lives. If a
 * step after the socket call fails, release() puts the descriptor back to -1, which ok() reads as
 * not taken.
 */
#include "tests/support/taken_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velza::testing {

TakenPort::TakenPort(int port, const std::string& host) : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        release();
        return;
    }
    // Read back from the socket, because port 0 lets the kernel choose the number.
    port_ = ntohs(a.sin_port);
}

TakenPort::~TakenPort() {
    release();
}

void TakenPort::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        // With -1 stored, the destructor does nothing after an earlier release().
        fd_ = -1;
    }
}

int refused_port() {
    TakenPort taken;
    return taken.port();
}

}  // namespace velza::testing
