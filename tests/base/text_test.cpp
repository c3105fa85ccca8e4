// Text helpers: renderer text made safe to show.

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace velza {
namespace {

TEST(Text, PrintableTextReplacesControls) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Living Room", "Living Room"},
        {"empty", "", ""},
        {"non-ASCII kept", "Salon \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xBA",
         "Salon \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xBA"},
        {"escape sequences", "Evil\x1b[2J\x1b[31mTV\x1b]0;owned\x07",
         "Evil" + r + "[2J" + r + "[31mTV" + r + "]0;owned" + r},
        {"forged lines", "TV\nDevice 9\r\n", "TV" + r + "Device 9" + r + r},
        {"tab and NUL", std::string("a\tb\0c", 5), "a" + r + "b" + r + "c"},
        {"DEL", "a\x7f", "a" + r},
        {"C1 as UTF-8 (CSI, ST)",
         "a\xC2\x9B"
         "2J\xC2\x9C",
         "a" + r + "2J" + r},
        {"C1 ends kept neighbours", "\xC2\x7F\xC2\xA0", r + r + "\xC2\xA0"},
        {"raw 8-bit CSI",
         "a\x9b"
         "2J",
         "a" + r + "2J"},
        {"cut sequence", "a\xE2\x82", "a" + r + r},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable_text(c.in), c.out);
    }
}

}  // namespace
}  // namespace velza
