#pragma once
// A one-shot start signal between two threads, like an unbuffered channel of empty values: the
// sender's send() waits until the receiver has taken the value. The sender may instead report
// that it could not start (fail), which wakes the receiver with the error.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace velza {

class StartSignal {
  public:
    // Sender: blocks until the receiver has taken the signal (or the receiver has given up).
    void send();
    // Sender: the start failed; wakes the receiver with the error. Does not block.
    void fail(const Error& err);
    // Receiver: waits for send() or fail(); no error after send().
    Status wait();
    // Receiver: stop waiting for good; a later send() returns at once.
    void abandon();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool sent_ = false;
    bool taken_ = false;
    bool abandoned_ = false;
    std::optional<Error> err_;
};

// Waits for th to end; called on th itself (a thread whose work let go of the last owner of its
// own handle), it lets th go instead, to end when its work returns. Nothing when th is empty.
void join_unless_self(std::thread& th);

}  // namespace velza
