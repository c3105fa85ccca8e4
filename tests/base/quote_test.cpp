// Quoted texts as error messages show them.

#include <gtest/gtest.h>

#include "base/quote.h"

namespace velza {
namespace {

// Compares quote with exact results: printable text and valid UTF-8 stay, while quotes,
// backslashes, control characters and broken bytes are escaped. The explicit length of 3 keeps the
// leading zero byte in the input.
TEST(Quote, EscapesWhatWouldHideTheInput) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "\"\""},
        {"maybe", "\"maybe\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
        {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"%zz", "\"%zz\""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(quote(in), want);
    }
}

}  // namespace
}  // namespace velza
