// Random callback names and URL-safe file names.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/random.h"
#include "utils/url_encoder.h"

namespace velza::utils {
namespace {

TEST(RandomString, GivesThirtyTwoUpperCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto s = random_string();
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_EQ(s->size(), 32u) << *s;
        EXPECT_EQ(s->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *s;
        seen.insert(*s);
    }
    // 128 random bits: a repeat among 200 would mean the source is not random at all.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomString, UsesEveryHexDigit) {
    // Two digits per byte, both nibbles formatted: over many draws every digit turns up in
    // both the high and the low position of a byte.
    std::set<char> high, low;
    for (int i = 0; i < 100; ++i) {
        auto s = random_string();
        ASSERT_TRUE(s);
        for (std::size_t j = 0; j < s->size(); j += 2) {
            high.insert((*s)[j]);
            low.insert((*s)[j + 1]);
        }
    }
    EXPECT_EQ(high.size(), 16u);
    EXPECT_EQ(low.size(), 16u);
}

TEST(ConvertFilename, EscapesTheLastElement) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"", "."},
        {"/", "%2F"},
        {"///", "%2F"},
        {"dir/sub/", "sub"},
        {"dir/sub//", "sub"},
        {"movies/My Film (2020).mp4", "My%20Film%20%282020%29.mp4"},
        {"a+b.mp4", "a%2Bb.mp4"},
        {"C:\\Videos\\clip one.mkv", "C%3A%5CVideos%5Cclip%20one.mkv"},
        {"/home/user/clip.mp4", "clip.mp4"},
        {"clip.mp4", "clip.mp4"},
        {"-_.~AZaz09", "-_.~AZaz09"},
        {"100%.mp4", "100%25.mp4"},
        {"a?b#c&d=e;f.mp4", "a%3Fb%23c%26d%3De%3Bf.mp4"},
        {"two  blanks", "two%20%20blanks"},
        {"Grüße é.mp3", "Gr%C3%BC%C3%9Fe%20%C3%A9.mp3"},
        {"tab\there", "tab%09here"},
        {".", "."},
        {"..", ".."},
        {"x/..", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_path_escape(c.in), c.want) << "'" << c.in << "'";
    }
}

}  // namespace
}  // namespace velza::utils
