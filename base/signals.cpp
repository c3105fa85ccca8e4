// Process-wide signal set-up.

#include "base/signals.h"

#include <csignal>
#include <mutex>

namespace velza {

void ignore_sigpipe() {
    static std::once_flag once;
    // Concurrent first callers wait here until one has finished; a write to a closed peer then
    // fails with EPIPE.
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

}  // namespace velza
