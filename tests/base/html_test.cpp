// HTML character-reference unescaping: named (with and without ";"), decimal, hexadecimal,
// invalid references and text that only looks like one.

#include <gtest/gtest.h>

#include "base/html.h"

namespace velza {
namespace {

TEST(Html, Unescape) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a &amp; b", "a & b"},
        {"&lt;Event&gt;&quot;x&quot;&apos;", "<Event>\"x\"'"},
        {"&AMP;&LT;", "&<"},
        {"&amp", "&"},
        {"&ampx", "&x"},
        {"&notit;", "\xc2\xacit;"},
        {"&notin;", "\xe2\x88\x89"},
        {"&copy2026",
         "\xc2\xa9"
         "2026"},
        {"&frac34;&frac34x",
         "\xc2\xbe\xc2\xbe"
         "x"},
        {"&nosuch;", "&nosuch;"},
        {"&nosuch", "&nosuch"},
        {"&;", "&;"},
        {"&", "&"},
        {"a & b", "a & b"},
        {"&&amp;", "&&"},
        {"&#65;&#x42;&#X43;&#68", "ABCD"},
        {"&#0;", "\xef\xbf\xbd"},
        {"&#xD800;", "\xef\xbf\xbd"},
        {"&#x110000;", "\xef\xbf\xbd"},
        {"&#99999999999999999999;", "\xef\xbf\xbd"},
        {"&#x80;&#150;&#x9F;", "\xe2\x82\xac\xe2\x80\x93\xc5\xb8"},
        {"&#x81;", "\xc2\x81"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#xg;", "&#xg;"},
        {"&#", "&#"},
        {"&#1", "&#1"},
        {"&#12", "\x0c"},
        {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},
        {"&nbsp;x", "\xc2\xa0x"},
        {"&lt;DIDL-Lite&gt;&amp;amp;", "<DIDL-Lite>&amp;"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(html_unescape(in), want);
    }
}

TEST(Html, FullTableIsPresent) {
    // A sample across the alphabet of the standard's list, including two-character results.
    const std::pair<const char*, const char*> cases[] = {
        {"&AElig;", "\xc3\x86"},
        {"&zwnj;", "\xe2\x80\x8c"},
        {"&Aacute", "\xc3\x81"},
        {"&bne;", "=\xe2\x83\xa5"},
        {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},
        {"&yuml", "\xc3\xbf"},
        {"&fjlig;", "fj"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(html_unescape(in), want);
    }
}

}  // namespace
}  // namespace velza
