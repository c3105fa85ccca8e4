// The descriptor owner: it closes once (on destruction, reset or move-assignment), never after
// release, and a moved-from owner closes nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/unique_fd.h"

namespace velza {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int fresh_fd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesOnceWhenDestroyedResetOrReplaced) {
    int fd = fresh_fd();
    {
        UniqueFd owner(fd);
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));

    fd = fresh_fd();
    UniqueFd owner(fd);
    const int next = fresh_fd();
    owner.reset(next);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(is_open(next));

    UniqueFd other(fresh_fd());
    const int other_fd = other.get();
    other = std::move(owner);  // closes what `other` held, takes `next`
    EXPECT_FALSE(is_open(other_fd));
    EXPECT_EQ(other.get(), next);
    EXPECT_FALSE(owner.valid());
    other.reset();
    EXPECT_FALSE(is_open(next));
    EXPECT_FALSE(other);
}

TEST(UniqueFd, MovedFromAndReleasedOwnersCloseNothing) {
    const int fd = fresh_fd();
    UniqueFd a(fd);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    {
        UniqueFd gone(std::move(a));  // owns nothing
    }
    EXPECT_TRUE(is_open(fd));
    const int given = b.release();
    EXPECT_EQ(given, fd);
    b.reset();
    EXPECT_TRUE(is_open(fd));
    ::close(given);
}

TEST(UniqueFd, AFailedOpenOwnsNothing) {
    UniqueFd failed(::open("/nonexistent/velza", O_RDONLY));
    EXPECT_FALSE(failed.valid());
    EXPECT_EQ(failed.get(), -1);
    UniqueFd self(fresh_fd());
    const int fd = self.get();
    self.reset(fd);  // the same descriptor again: kept, not closed
    EXPECT_TRUE(is_open(fd));
}

}  // namespace
}  // namespace velza
