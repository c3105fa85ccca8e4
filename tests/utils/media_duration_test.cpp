// The length of a file as ffprobe reads it: the parse of its answer, and real clips.

#include <gtest/gtest.h>

#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "utils/media_duration.h"

namespace velza::utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(MediaDuration, ReadsWhatFfprobePrints) {
    struct Case {
        std::string text;
        std::optional<seconds> want;
    };
    for (const Case& c :
         {Case{"65.432000\n", 65s}, Case{"3.000000", 3s}, Case{"7\n", 7s},
          Case{"35999999.9", 35999999s}, Case{"N/A\n", std::nullopt}, Case{"", std::nullopt},
          Case{"0.500000", std::nullopt}, Case{"-3.0", std::nullopt}, Case{"1e9", std::nullopt},
          Case{"36000001.0", std::nullopt}, Case{"12.", std::nullopt},
          Case{"99999999999999999999999", std::nullopt}, Case{"12.5x", std::nullopt}}) {
        EXPECT_EQ(duration_from_probe(c.text), c.want) << c.text;
    }
}

TEST(MediaDuration, RealClipsAndFilesThatAreNone) {
    velza::testing::TempDir dir;
    // A name ffprobe must not take for an option or a protocol.
    const std::string clip = dir.path() + "/-odd: name.mp4";
    ASSERT_TRUE(velza::testing::make_clip(clip, 4));
    EXPECT_EQ(media_duration(clip), 4s);
    EXPECT_EQ(media_duration(dir.write("text.mp4", "not a video")), std::nullopt);
    EXPECT_EQ(media_duration(dir.path() + "/missing.mp4"), std::nullopt);
}

}  // namespace
}  // namespace velza::utils
