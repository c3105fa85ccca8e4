#pragma once
// A port of 127.0.0.1 that takes no connection, as a renderer that has left the network: its
// listener never accepts and its queue is full, so the kernel drops every further SYN and a
// connection attempt waits until its own bound ends it (no refusal comes). Needs no privileges.

#include <string>
#include <vector>

namespace velza::testing {

class DroppedSynPort {
  public:
    DroppedSynPort();
    ~DroppedSynPort();
    DroppedSynPort(const DroppedSynPort&) = delete;
    DroppedSynPort& operator=(const DroppedSynPort&) = delete;

    // Whether the queue could be filled.
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path.
    [[nodiscard]] std::string url(const std::string& path) const;

  private:
    int listener_ = -1;
    std::vector<int> fillers_;  // connections that fill the queue, held to the end
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace velza::testing
