// Byte streams: descriptors, memory, reading to the end, closing from another thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/stream.h"

namespace velza {
namespace {

// Exercises byte streams made from memory and from pipe descriptors through the same calls:
// reading in pieces, reading to the end and closing. A read yields a count, and 0 means the end,
// whether the data ran out or the stream was closed. The pipe tests give the stream only the read
// end and close the write end themselves.
TEST(Stream, MemoryReadsInPiecesAndCloses) {
    auto s = memory_stream("hello world");
    char buf[4];
    auto n = s->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "hell");
    auto rest = read_all(*s);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "o world");
    EXPECT_EQ(*s->read(buf, sizeof buf), 0u);

    auto t = memory_stream("abc");
    t->close();
    t->close();
    EXPECT_EQ(*t->read(buf, sizeof buf), 0u);
}

TEST(Stream, FdReadsPipeToEnd) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto s = fd_stream(p[0]);
    // Writes from a thread of its own, because 100000 bytes can exceed what a pipe holds, and a
    // write would then block with nobody reading.
    std::thread writer([w = p[1]] {
        std::string big(100000, 'x');
        std::size_t off = 0;
        while (off < big.size()) {
            auto n = ::write(w, big.data() + off, big.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        ::close(w);
    });
    auto all = read_all(*s);
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 100000u);
}

TEST(Stream, FdCloseWakesBlockedReader) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto s = fd_stream(p[0]);
    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        return s->read(buf, sizeof buf);
    });
    // Gives the reader time to block inside read; without it, close could come first and nothing
    // would be woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto n = reader.get();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    ::close(p[1]);
}

// Descriptors of this process that a program started by any means (a shell, a browser opened
// for the user) would inherit.
int inheritable_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        // Skips the three standard descriptors, and those closed since they were listed, for which
        // flags is -1.
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ++n;
        }
    }
    return n;
}

TEST(Stream, FdStreamLeavesNothingToChildProcesses) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Compared with a count taken earlier, so descriptors the test runner left open do not matter.
    const int before = inheritable_descriptors();
    {
        auto s = fd_stream(p[0]);
        EXPECT_EQ(inheritable_descriptors(), before);
    }
    ::close(p[1]);
}

}  // namespace
}  // namespace velza
