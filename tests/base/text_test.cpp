// Text helpers: renderer text made safe to show, the white-space sets each format trims, system
// message texts, and the reading of an answer's head line by line.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/text.h"

namespace velza {
namespace {

// Checks the text helpers against expected outputs: replacing control characters and malformed
// bytes, trimming with a given character set, lowering the first letter of system messages, and
// reading an answer's head. The cases of the table tests are independent of each other. The head
// test instead passes one AnswerHead through all its lines, so the order of its rows matters.
TEST(Text, PrintableTextReplacesControls) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    // Malformed input gives one mark for each bad byte: the cut sequence E2 82 gives two, the
    // surrogate ED A0 80 three. A well-formed C1 control such as C2 9B is a single character and
    // gives one. Some literals are split because a hex escape takes every hex digit that follows,
    // so \x9B next to 2J would swallow the 2.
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

TEST(Trim, EachSetTakesOnlyItsOwnCharacters) {
    struct Case {
        std::string_view in;
        std::string_view set;
        std::string_view want;
    };
    // The HTTP set leaves CR and LF in place, the line set takes them but leaves \v and \f, and
    // the C set takes those too. Only the ends are cut, so the blank within "in side" stays.
    const Case cases[] = {
        {" \tvalue\t ", kHttpWhiteSpace, "value"},
        {"\r\nvalue\r\n", kHttpWhiteSpace, "\r\nvalue\r\n"},
        {" \r\n value \r\n", kLineWhiteSpace, "value"},
        {"\v\fvalue\v\f", kLineWhiteSpace, "\v\fvalue\v\f"},
        {"\v\f value\n\r", kCWhiteSpace, "value"},
        {"in side", kCWhiteSpace, "in side"},
        {" \t ", kHttpWhiteSpace, ""},
        {"", kLineWhiteSpace, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(trim(c.in, c.set), c.want);
    }
    EXPECT_EQ(trim_front("  a  ", kHttpWhiteSpace), "a  ");
    EXPECT_EQ(trim_back("  a  ", kHttpWhiteSpace), "  a");
}

TEST(Trim, HeaderTextKeepsACarriageReturnInFront) {
    // The CR and LF at the end go together with the blanks, while a CR in front counts as part of
    // the value.
    EXPECT_EQ(trim_header_text(" \tuuid:1 \t\r\n"), "uuid:1");
    EXPECT_EQ(trim_header_text("\rSID"), "\rSID");
}

TEST(SystemText, FirstLetterLowerUnlessAnAcronym) {
    EXPECT_EQ(errno_reason(ENOENT), "no such file or directory");
    EXPECT_EQ(errno_reason(ECONNREFUSED), "connection refused");
    EXPECT_EQ(lower_first_letter("RFS specific error"), "RFS specific error");
    EXPECT_EQ(lower_first_letter("Name or service not known"), "name or service not known");
    EXPECT_EQ(lower_first_letter(""), "");
}

TEST(AnswerHead, LinesAsTheTransferHandsThemOver) {
    AnswerHead head;
    const std::pair<std::string_view, HeadLine> lines[] = {
        {"HTTP/1.1 100 Continue\r\n", HeadLine::Status},
        {"X-Early: 1\r\n", HeadLine::Header},
        {"\r\n", HeadLine::End},
        // The real answer starts the head anew.
        {"HTTP/1.1 200 OK \r\n", HeadLine::Status},
        {"SID:  uuid:abc\t\r\n", HeadLine::Header},
        {" def\r\n", HeadLine::Header},
        {"no colon here\r\n", HeadLine::Other},
        {"TIMEOUT:Second-1800", HeadLine::Header},
        {"\r\n", HeadLine::End},
    };
    for (const auto& [line, want] : lines) {
        SCOPED_TRACE(std::string(line));
        EXPECT_EQ(read_head_line(head, line), want);
    }
    // Only the second answer is left: its status line dropped X-Early. The line that begins with a
    // blank continued the header before it, giving "uuid:abc def" with a single space, and the
    // line without a colon added nothing. TIMEOUT was read although it has no line end.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.status_text, "200 OK");
    EXPECT_EQ(head.headers, (HeaderList{{"SID", "uuid:abc def"}, {"TIMEOUT", "Second-1800"}}));
}

}  // namespace
}  // namespace velza
