// Byte streams over descriptors and memory, and reading a stream to its end.

#include "base/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace velza {

Result<std::string> read_all(ByteStream& s) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = s.read(buf, sizeof buf);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            return out;
        }
        out.append(buf, *n);
    }
}

namespace {

// A descriptor stream. close() may come from another thread while a read blocks, so the
// descriptor is not closed under the reader's feet: a self-pipe wakes the reader, and the
// descriptor is closed by whichever side finishes last.
class FdStream final : public ByteStream {
  public:
    explicit FdStream(int fd) : fd_(fd) {
        // Close-on-exec: a program started while the stream is open must not inherit it.
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            wake_[0] = wake_[1] = -1;
        }
    }
    ~FdStream() override {
        close();
        if (fd_ >= 0) {
            ::close(fd_);
        }
        for (int w : wake_) {
            if (w >= 0) {
                ::close(w);
            }
        }
    }

    Result<std::size_t> read(char* buf, std::size_t len) override {
        if (len == 0) {
            return std::size_t{0};
        }
        for (;;) {
            if (closed_.load()) {
                return std::size_t{0};
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail("read: " + errno_reason(errno));
            }
            if (closed_.load()) {
                return std::size_t{0};
            }
            if (fds[0].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fd_, buf, len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return fail("read: " + errno_reason(errno));
            }
            return static_cast<std::size_t>(n);
        }
    }

    void close() override {
        if (closed_.exchange(true)) {
            return;
        }
        if (wake_[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
        }
    }

  private:
    int fd_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> closed_{false};
};

class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

    Result<std::size_t> read(char* buf, std::size_t len) override {
        std::lock_guard lock(mu_);
        if (closed_ || pos_ >= bytes_.size()) {
            return std::size_t{0};
        }
        const std::size_t n = std::min(len, bytes_.size() - pos_);
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
    }

  private:
    std::mutex mu_;
    std::string bytes_;
    std::size_t pos_ = 0;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<ByteStream> fd_stream(int fd) {
    return std::make_unique<FdStream>(fd);
}

std::unique_ptr<ByteStream> memory_stream(std::string bytes) {
    return std::make_unique<MemoryStream>(std::move(bytes));
}

}  // namespace velza
