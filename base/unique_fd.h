#pragma once
// The one owner of a file descriptor: it closes the descriptor exactly once, when the owner is
// destroyed or reset, and can be moved but not copied, so a descriptor handed from one part to
// another (a socket, a file the media server sends) has one closer at any time. Any thread may
// use an owner that it does not share with another thread.

#include <utility>

namespace velza {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes ownership of fd; a negative value (a failed open or socket) owns nothing.
    explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, or -1 when nothing is owned. The owner still closes it.
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it; the caller closes it from now on.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and owns fd instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace velza
