// File-system helpers: look-up errors, absolute paths, sorted listings.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velza
