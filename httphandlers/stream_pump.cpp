// The stream pump: a stream body's reads block (a pipe from the transcoder, a URL's source), so a
// thread of its own reads it into a bounded buffer and wakes the connection's event thread, which
// sends from the buffer as the client takes it.

#include <vector>

#include "httphandlers/server_core.h"

namespace velza::httphandlers {

namespace {

void pump(const std::shared_ptr<StreamPump>& p) {
    ServingScope scope(p->core.get());
    std::vector<char> chunk(StreamPump::kChunk);
    for (;;) {
        {
            std::unique_lock lk(p->mu);
            p->room.wait(
                lk, [&] { return p->abandoned || p->buf.size() - p->head < StreamPump::kBuffer; });
            if (p->abandoned) {
                break;
            }
        }
        auto n = p->stream->read(chunk.data(), chunk.size());
        bool over = false;
        {
            std::lock_guard lk(p->mu);
            if (p->head > 0 && p->head == p->buf.size()) {
                p->buf.clear();
                p->head = 0;
            } else if (p->head >= StreamPump::kBuffer) {
                p->buf.erase(0, p->head);
                p->head = 0;
            }
            if (!n) {
                p->ended = p->failed = true;
            } else if (*n == 0) {
                p->ended = true;
            } else {
                p->buf.append(chunk.data(), *n);
            }
            over = p->ended || p->abandoned;
        }
        p->loop->wake(p->conn_id);
        if (over) {
            break;
        }
    }
    p->core->untrack(p->stream);
    if (p->done) {
        auto done = std::move(p->done);
        p->done = nullptr;
        done();
    }
}

}  // namespace

void StreamPump::start(const std::shared_ptr<StreamPump>& p) {
    p->core->track(p->stream);
    std::thread([p] { pump(p); }).detach();
}

void StreamPump::abandon() {
    bool running = false;
    {
        std::lock_guard lk(mu);
        running = !ended;
        abandoned = true;
        room.notify_all();
    }
    // A pump blocked in a read returns once its source is closed; it finishes the answer.
    if (running) {
        stream->close();
    }
}

}  // namespace velza::httphandlers
