// HTTP dates: the one form we write, the three we read, and dates the clock cannot hold.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "httphandlers/http_date.h"
#include "httphandlers/serve_content.h"

namespace velza::httphandlers {
namespace {

using Clock = std::chrono::system_clock;

// Sun, 19 Jun 2022 10:00:00 GMT, with a fraction that the dates drop.
const Clock::time_point kMod = Clock::from_time_t(1655632800) + std::chrono::milliseconds(250);

TEST(HttpDates, FormatAndParse) {
    EXPECT_EQ(http_date(kMod), "Sun, 19 Jun 2022 10:00:00 GMT");
    EXPECT_EQ(http_date(Clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Case {
        std::string text;
        std::optional<std::time_t> want;
    };
    const Case cases[] = {
        {"Sun, 19 Jun 2022 10:00:00 GMT", 1655632800},
        {"Sunday, 19-Jun-22 10:00:00 GMT", 1655632800},
        {"Sun Jun 19 10:00:00 2022", 1655632800},
        {"Sun Jun  5 10:00:00 2022", 1654423200},
        {"Sun, 19 Jun 2022 10:00:00 UTC", std::nullopt},
        {"Sun, 19 Jun 2022 25:00:00 GMT", std::nullopt},
        {"Sun, 31 Feb 2022 10:00:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"19 Jun 2022", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_http_date(c.text);
        ASSERT_EQ(t.has_value(), c.want.has_value());
        if (t) {
            EXPECT_EQ(Clock::to_time_t(*t), *c.want);
        }
    }
}

// A date far outside the clock's span (about 1678 to 2262) overflowed the conversion to a time
// point: undefined behaviour, and in practice a wrong date that could answer 412 or 304.
TEST(HttpDates, OutsideTheClockAreNoDates) {
    for (const char* date : {"Sat, 18 Jun 1011 10:00:00 GMT", "Sun, 19 Jun 9999 10:00:00 GMT",
                             "Sun Jun 19 10:00:00 1011"}) {
        EXPECT_FALSE(parse_http_date(date).has_value()) << date;
    }
    EXPECT_TRUE(parse_http_date("Sun, 19 Jun 2022 10:00:00 GMT").has_value());

    const std::string content(1000, 'x');
    Request req;
    req.method = "GET";
    req.path = "/clip.bin";
    req.headers = {{"If-Unmodified-Since", "Sat, 18 Jun 1011 10:00:00 GMT"},
                   {"Range", "bytes=0-0"}};
    Response w;
    const auto mod = std::chrono::system_clock::time_point(std::chrono::seconds(1655632800));
    serve_content_memory(req, w, "clip.bin", mod, nullptr, content.data(), content.size());
    // An unreadable condition is no condition: the range is served.
    EXPECT_EQ(w.status, 206);
    EXPECT_EQ(w.get("Content-Range").value_or(""), "bytes 0-0/1000");
}

}  // namespace
}  // namespace velza::httphandlers
