// The position row's text for every kind of answer and width.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/interactive/position_line.h"

namespace velza::interactive {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Checks the position row's text in two ways: a table compares exact strings for chosen times and
// widths, then a sweep over widths and times checks properties that hold without spelling out each
// string. Both rely on the times being 17 characters when hours have one digit, so a longer line
// must carry a bar.
TEST(PositionLine, TimesAndABarThatFitsTheWidth) {
    struct Case {
        std::string name;
        std::optional<seconds> elapsed, total;
        int width;
        std::string want;
    };
    const std::string times = "0:01:05 / 0:42:10";  // 17 cells
    // The bar's cutoff lies between widths 34 and 33: 34 - 4 - 17 - 1 leaves 12 cells, 10 inside
    // the brackets, while 33 would leave only 9 and gets the times alone.
    const Case cases[] = {
        {"nothing known", std::nullopt, std::nullopt, 80, ""},
        {"elapsed only", 65s, std::nullopt, 80, "0:01:05"},
        {"elapsed only, narrow", 65s, std::nullopt, 5, "0:01:05"},
        // 80 - 4 margins - 17 - 1 blank = 58 cells of bar, 56 inside the brackets.
        {"80 wide", 65s, 42min + 10s, 80,
         times + " [" + std::string(1, '#') + std::string(55, '-') + "]"},
        {"half way", 30s, 60s, 40, "0:00:30 / 0:01:00 [########--------]"},
        {"at the end", 60s, 60s, 40, "0:01:00 / 0:01:00 [################]"},
        {"past the end", 90s, 60s, 40, "0:01:30 / 0:01:00 [################]"},
        {"unknown elapsed is the start", std::nullopt, 60s, 40,
         "0:00:00 / 0:01:00 [----------------]"},
        {"just wide enough for a bar", 30s, 60s, 34, "0:00:30 / 0:01:00 [#####-----]"},
        {"too narrow for a bar", 30s, 60s, 33, "0:00:30 / 0:01:00"},
        {"tiny terminal", 30s, 60s, 1, "0:00:30 / 0:01:00"},
        {"zero width", 30s, 60s, 0, "0:00:30 / 0:01:00"},
        {"negative width", 30s, 60s, -10, "0:00:30 / 0:01:00"},
        {"long media", 5000h, 9999h + 59min + 59s, 60,
         "5000:00:00 / 9999:59:59 [" + std::string(15, '#') + std::string(15, '-') + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = position_line(c.elapsed, c.total, c.width);
        EXPECT_EQ(got, c.want);
        // Times without a bar are kept whole even when they overrun the width, so the margin rule
        // applies only to longer rows.
        if (c.width > 4 && c.total &&
            static_cast<int>(got.size()) > static_cast<int>(times.size())) {
            EXPECT_LE(static_cast<int>(got.size()), c.width - 4) << "the margins stay free";
        }
    }
}

TEST(PositionLine, EveryWidthFitsAndTheBarNeverShrinksAsTimeGoesOn) {
    for (int width = 0; width <= 300; ++width) {
        // Starts again for each width, since fill counts are comparable only between bars of the
        // same length.
        std::size_t filled_before = 0;
        for (seconds at = 0s; at <= 100s; at += 7s) {
            std::string line = position_line(at, 100s, width);
            if (line.size() > 17) {
                // The signed cast matters: below width 4 the limit is negative, and an unsigned
                // comparison would wrap it to a huge value and pass.
                ASSERT_LE(static_cast<int>(line.size()), width - 4) << width;
            }
            std::size_t filled = std::count(line.begin(), line.end(), '#');
            EXPECT_GE(filled, filled_before) << width << " at " << at.count();
            filled_before = filled;
        }
    }
}

}  // namespace
}  // namespace velza::interactive
