// File-system helpers: look-up errors, absolute paths, sorted listings, resolving a path once
// and opening it later without following links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "tests/support/http_fixture.h"

namespace velza {
namespace {

TEST(Fs, StatPath) {
    testing::TempDir dir;
    const std::string file = dir.write("movie.mp4", "x");
    struct Case {
        std::string path;
        StatFault fault;
        std::string message;  // "" when no error
    };
    const Case cases[] = {
        {file, StatFault::None, ""},
        {dir.path(), StatFault::None, ""},
        {dir.path() + "/missing.mp4", StatFault::NotExist,
         "stat " + dir.path() + "/missing.mp4: no such file or directory"},
        {"", StatFault::NotExist, "stat : no such file or directory"},
        {file + "/inner", StatFault::Other, "stat " + file + "/inner: not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        StatFault f = StatFault::Other;
        auto st = stat_path(c.path, &f);
        EXPECT_EQ(f, c.fault);
        if (c.message.empty()) {
            EXPECT_TRUE(st.has_value());
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message(), c.message);
        }
    }
    EXPECT_TRUE(stat_path(file).has_value());
}

TEST(Fs, AbsolutePathIsCleaned) {
    const std::string wd = working_dir();
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a//b/./c/", "/a/b/c"},
        {"/../..", "/"},
        {"/", "/"},
        {"x.mp4", wd == "/" ? "/x.mp4" : wd + "/x.mp4"},
        {"", wd},
        {".", wd},
        {"./d/../e", wd == "/" ? "/e" : wd + "/e"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(absolute_path(in), want);
    }
}

TEST(Fs, ListDirSorted) {
    testing::TempDir dir;
    for (const char* n : {"b.srt", "B.mp4", "a.mp4", "_x", "10", "9"}) {
        dir.write(n, "");
    }
    ::mkdir((dir.path() + "/sub").c_str(), 0755);
    auto names = list_dir(dir.path());
    ASSERT_TRUE(names.has_value()) << names.error().message();
    const std::vector<std::string> want = {"10", "9", "B.mp4", "_x", "a.mp4", "b.srt", "sub"};
    EXPECT_EQ(*names, want);

    auto missing = list_dir(dir.path() + "/nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/nope: no such file or directory");
}

// Links that stand when the path is resolved are followed; the part that does not exist yet is
// kept as written.
TEST(Fs, ResolveExistingFollowsTheLinksOfNow) {
    testing::TempDir dir;
    const std::string real = dir.path() + "/real";
    std::filesystem::create_directory(real);
    const std::string file = dir.write("real/subs.srt", "x");
    std::filesystem::create_directory_symlink(real, dir.path() + "/linked");
    std::filesystem::create_symlink(file, dir.path() + "/file-link.srt");
    const std::string canon = std::filesystem::canonical(real).string();
    struct Case {
        std::string path;
        std::string resolved;
    };
    const Case cases[] = {
        {dir.path() + "/linked/subs.srt", canon + "/subs.srt"},
        {dir.path() + "/file-link.srt", canon + "/subs.srt"},
        {dir.path() + "/linked/later.srt", canon + "/later.srt"},
        {dir.path() + "/linked/new/../later.srt", canon + "/later.srt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve_existing(c.path), c.resolved);
    }
}

// A link anywhere on the path, the last part or a folder, is refused; plain paths open.
TEST(Fs, OpenNoSymlinksRefusesEveryLink) {
    testing::TempDir dir;
    const std::string secret = dir.write("secret", "do not serve");
    std::filesystem::create_directory(dir.path() + "/share");
    const std::string plain = dir.write("share/plain.srt", "subtitles");
    std::filesystem::create_symlink(secret, dir.path() + "/share/evil.srt");
    std::filesystem::create_directory_symlink(dir.path(), dir.path() + "/share/up");
    const std::string root = std::filesystem::canonical(dir.path()).string();
    struct Case {
        std::string path;
        std::string error;  // "" when it opens
    };
    const Case cases[] = {
        {root + "/share/plain.srt", ""},
        {root + "//share/./plain.srt", ""},
        {root + "/share/evil.srt",
         "open " + root + "/share/evil.srt: too many levels of symbolic links"},
        {root + "/share/up/secret",
         "open " + root + "/share/up/secret: too many levels of symbolic links"},
        {root + "/share/missing.srt",
         "open " + root + "/share/missing.srt: no such file or directory"},
        {"relative.srt", "open relative.srt: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto fd = open_no_symlinks(c.path, O_RDONLY);
        if (c.error.empty()) {
            ASSERT_TRUE(fd) << fd.error().message();
            char buf[32] = {};
            EXPECT_EQ(::read(*fd, buf, sizeof buf), 9);
            EXPECT_EQ(std::string(buf), "subtitles");
            EXPECT_GE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 1);
            ::close(*fd);
        } else {
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace velza
