// Closing a descriptor: close(2) is never retried after EINTR, because Linux releases the
// descriptor even then and a second close could hit one another thread has just opened.

#include "base/unique_fd.h"

#include <unistd.h>

namespace velza {

void UniqueFd::reset(int fd) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) {
        ::close(old);
    }
}

}  // namespace velza
