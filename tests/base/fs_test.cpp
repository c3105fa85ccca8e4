// File-system helpers: look-up errors, absolute paths, sorted listings, resolving a path once
// and opening it later without following links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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

TEST(Fs, ReadSmallFile) {
    testing::TempDir dir;
    const std::string file = dir.write("overrides.conf", "[a]\n");
    struct Case {
        std::string path;
        std::size_t max;
        std::string text;     // when it reads
        std::string message;  // "" when no error
        StatFault fault;
    };
    const Case cases[] = {
        {file, 4, "[a]\n", "", StatFault::None},
        {file, 3, "", file + ": larger than 3 bytes", StatFault::None},
        {dir.path() + "/none.conf", 10, "",
         "open " + dir.path() + "/none.conf: no such file or directory", StatFault::NotExist},
        {dir.path(), 10, "", "read " + dir.path() + ": is a directory", StatFault::None},
        // A device without an end is cut at the bound, not read for ever.
        {"/dev/zero", 1000, "", "/dev/zero: larger than 1000 bytes", StatFault::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        StatFault f = StatFault::Other;
        auto got = read_small_file(c.path, c.max, &f);
        EXPECT_EQ(f, c.fault);
        if (c.message.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST(Fs, UserFoldersFollowXdgAndFallBackToHome) {
    struct Case {
        const char* home;
        const char* config;  // XDG_CONFIG_HOME, nullptr for unset
        const char* state;   // XDG_STATE_HOME
        std::string config_dir;
        std::string state_dir;
    };
    const Case cases[] = {
        {"/home/ann", nullptr, nullptr, "/home/ann/.config/velza", "/home/ann/.local/state/velza"},
        {"/home/ann", "/xdg/conf", "/xdg/state", "/xdg/conf/velza", "/xdg/state/velza"},
        // Relative values are ignored, as the XDG rules say; so is an empty one.
        {"/home/ann", "conf", "", "/home/ann/.config/velza", "/home/ann/.local/state/velza"},
        {nullptr, nullptr, nullptr, "", ""},
        {"relative", nullptr, "/s", "", "/s/velza"},
    };
    auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto home = keep("HOME"), config = keep("XDG_CONFIG_HOME"),
               state = keep("XDG_STATE_HOME");
    auto put = [](const char* name, const char* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config_dir + " " + c.state_dir);
        put("HOME", c.home);
        put("XDG_CONFIG_HOME", c.config);
        put("XDG_STATE_HOME", c.state);
        EXPECT_EQ(user_config_dir(), c.config_dir);
        EXPECT_EQ(user_state_dir(), c.state_dir);
    }
    put("HOME", home ? home->c_str() : nullptr);
    put("XDG_CONFIG_HOME", config ? config->c_str() : nullptr);
    put("XDG_STATE_HOME", state ? state->c_str() : nullptr);
}

}  // namespace
}  // namespace velza
