// Handlers that may block (a route that calls the renderer back, one that waits on a URL's
// source) run on side threads, so that the event threads never wait: at most a few at once, the
// rest in line, and none left over once the line is empty.

#include <utility>

#include "httphandlers/server_core.h"

namespace velza::httphandlers {

thread_local const void* tls_serving = nullptr;

void ServerCore::run_aside(const std::shared_ptr<ServerCore>& self, std::function<void()> task) {
    std::lock_guard lk(self->side_mu);
    self->side_queue.push_back(std::move(task));
    if (self->side_running >= kSideThreads) {
        return;
    }
    ++self->side_running;
    std::thread([self] {
        ServingScope scope(self.get());
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lk(self->side_mu);
                if (self->side_queue.empty()) {
                    --self->side_running;
                    return;
                }
                next = std::move(self->side_queue.front());
                self->side_queue.pop_front();
            }
            next();
        }
    }).detach();
}

}  // namespace velza::httphandlers
