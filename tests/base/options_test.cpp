// The option parser with the program's own seven options: syntax, outcomes, the fault messages
// and the usage listing byte for byte.

#include <gtest/gtest.h>

#include <sstream>

#include "base/options.h"

namespace velza {
namespace {

// Checks the option parser through one table of seven options. define binds an OptionSet to the
// fields of a Values, parse writes through those bindings, and the tests then compare the fields,
// the names given, the leftover arguments and the text sent to the error stream. Tests that loop
// over cases build a new Values and OptionSet for each one, so nothing parsed carries over. The
// listing below is sorted by option name, not kept in the order define uses: l, s, t, tc, u, v,
// version.
const char* const kUsage =
    "Usage of /usr/bin/velza:\n"
    "  -l\tList all available UPnP/DLNA Media Renderer models and URLs.\n"
    "  -s string\n"
    "    \tLocal path to the subtitles file.\n"
    "  -t string\n"
    "    \tCast to a specific UPnP/DLNA Media Renderer URL.\n"
    "  -tc\n"
    "    \tUse ffmpeg to transcode input video file.\n"
    "  -u string\n"
    "    \tHTTP URL to the media file. URL streaming does not support seek operations. "
    "(Triggers the CLI mode)\n"
    "  -v string\n"
    "    \tLocal path to the video/audio file. (Triggers the CLI mode)\n"
    "  -version\n"
    "    \tPrint version.\n";

// One field per option, under the option's own name. The initial values are what an option that
// was not given must leave behind: empty text or false.
struct Values {
    std::string v, u, s, t;
    bool tc = false, l = false, version = false;
};

// Builds an expected result by position, in the order v, u, s, t, tc, l, version. The last three
// are all bools, so swapping two of them still compiles and changes what a case expects: false,
// true, true means -l and -version without -tc.
Values values(std::string v = "", std::string u = "", std::string s = "", std::string t = "",
              bool tc = false, bool l = false, bool version = false) {
    Values x;
    x.v = std::move(v);
    x.u = std::move(u);
    x.s = std::move(s);
    x.t = std::move(t);
    x.tc = tc;
    x.l = l;
    x.version = version;
    return x;
}

// The options in the order the program defines them.
void define(OptionSet& set, Values& x) {
    // The set receives addresses, so x has to outlive every parse of that set. The fields are
    // still empty or false here, which is why no default appears in the listing.
    set.add_text("v", &x.v, "Local path to the video/audio file. (Triggers the CLI mode)");
    set.add_text("u", &x.u,
                 "HTTP URL to the media file. URL streaming does not support seek operations. "
                 "(Triggers the CLI mode)");
    set.add_text("s", &x.s, "Local path to the subtitles file.");
    set.add_text("t", &x.t, "Cast to a specific UPnP/DLNA Media Renderer URL.");
    // A bool option never takes the next argument as its value. A value can only follow an equals
    // sign, as in -tc=false.
    set.add_bool("tc", &x.tc, "Use ffmpeg to transcode input video file.");
    set.add_bool("l", &x.l, "List all available UPnP/DLNA Media Renderer models and URLs.");
    set.add_bool("version", &x.version, "Print version.");
}

// Prints the listing without parsing anything first. The name given to the constructor appears in
// the heading as it is, path included.
TEST(Options, UsageListing) {
    Values x;
    OptionSet set("/usr/bin/velza");
    define(set, x);
    std::ostringstream err;
    set.print_usage(err);
    EXPECT_EQ(err.str(), kUsage);
}

// Each case parses one argument list that must succeed. Parsing ends at the first argument that is
// not an option: with -l extra -tc, tc stays false and both extra and -tc are left over. A lone
// dash also ends it and is kept in the rest, while a double dash ends it and is dropped.
TEST(Options, ParsesValues) {
    struct Case {
        std::vector<std::string> args;
        Values want;
        // Names without dashes, in sorted order and once each. -v a -v b yields a single v, and
        // -tc=false still counts as giving tc.
        std::vector<std::string> given;
        std::vector<std::string> rest;
    };
    // Only the first equals sign splits name from value, so -v=a=b.mp4 stores a=b.mp4, and -s=
    // stores empty text yet counts as given. A text option takes the next argument even when it
    // looks like an option: -v -l stores -l in v and leaves l false.
    const Case cases[] = {
        {{}, values(), {}, {}},
        {{"-v", "movie.mp4"}, values("movie.mp4", "", "", "", false, false, false), {"v"}, {}},
        {{"--v", "movie.mp4", "-tc"},
         values("movie.mp4", "", "", "", true, false, false),
         {"tc", "v"},
         {}},
        {{"-v=a=b.mp4", "-s="}, values("a=b.mp4", "", "", "", false, false, false), {"s", "v"}, {}},
        {{"-v", "-l"}, values("-l", "", "", "", false, false, false), {"v"}, {}},
        {{"-l", "-version"}, values("", "", "", "", false, true, true), {"l", "version"}, {}},
        {{"-tc=false", "-l=1"}, values("", "", "", "", false, true, false), {"l", "tc"}, {}},
        {{"-tc=T", "-l=F"}, values("", "", "", "", true, false, false), {"l", "tc"}, {}},
        {{"-v", "a", "-v", "b"}, values("b", "", "", "", false, false, false), {"v"}, {}},
        {{"-l", "extra", "-tc"},
         values("", "", "", "", false, true, false),
         {"l"},
         {"extra", "-tc"}},
        {{"-l", "--", "-tc"}, values("", "", "", "", false, true, false), {"l"}, {"-tc"}},
        {{"-", "-tc"}, values(), {}, {"-", "-tc"}},
        {{"-u", "http://h/x"}, values("", "http://h/x", "", "", false, false, false), {"u"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Values x;
        OptionSet set("velza");
        define(set, x);
        std::ostringstream err;
        EXPECT_EQ(set.parse(c.args, err), OptionSet::Outcome::Ok);
        // A successful parse must write nothing to the error stream.
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(x.v, c.want.v);
        EXPECT_EQ(x.u, c.want.u);
        EXPECT_EQ(x.s, c.want.s);
        EXPECT_EQ(x.t, c.want.t);
        EXPECT_EQ(x.tc, c.want.tc);
        EXPECT_EQ(x.l, c.want.l);
        EXPECT_EQ(x.version, c.want.version);
        // Copying into a vector makes the comparison cover the iteration order too. Both calls to
        // given() have to refer to the same container for the range to be valid.
        EXPECT_EQ(std::vector<std::string>(set.given().begin(), set.given().end()), c.given);
        EXPECT_EQ(set.rest(), c.rest);
    }
}

// Checks the outcome together with everything written to the stream. Help ends the parse at once:
// in -l -h -x the undefined -x is never reached, so no fault is reported.
TEST(Options, FaultsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        OptionSet::Outcome outcome;
        std::string first_line;  // "" for help: the listing alone
    };
    // An undefined name is reported with one dash and without its value, so --verbose=1 becomes
    // -verbose. A syntax fault repeats the argument as typed, all its dashes included.
    const Case cases[] = {
        {{"-x"}, OptionSet::Outcome::Fault, "flag provided but not defined: -x"},
        {{"-l", "--verbose=1"},
         OptionSet::Outcome::Fault,
         "flag provided but not defined: -verbose"},
        {{"-v"}, OptionSet::Outcome::Fault, "flag needs an argument: -v"},
        {{"-l", "-t"}, OptionSet::Outcome::Fault, "flag needs an argument: -t"},
        {{"-tc=maybe"},
         OptionSet::Outcome::Fault,
         "invalid boolean value \"maybe\" for -tc: parse error"},
        {{"-l=yes"},
         OptionSet::Outcome::Fault,
         "invalid boolean value \"yes\" for -l: parse error"},
        {{"-tc="}, OptionSet::Outcome::Fault, "invalid boolean value \"\" for -tc: parse error"},
        {{"-=x"}, OptionSet::Outcome::Fault, "bad flag syntax: -=x"},
        {{"--=x"}, OptionSet::Outcome::Fault, "bad flag syntax: --=x"},
        {{"---l"}, OptionSet::Outcome::Fault, "bad flag syntax: ---l"},
        {{"-h"}, OptionSet::Outcome::Help, ""},
        {{"-help"}, OptionSet::Outcome::Help, ""},
        {{"--help"}, OptionSet::Outcome::Help, ""},
        {{"-l", "-h", "-x"}, OptionSet::Outcome::Help, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Values x;
        OptionSet set("velza");
        define(set, x);
        std::ostringstream err;
        EXPECT_EQ(set.parse(c.args, err), c.outcome);
        std::string usage = kUsage;
        // The set here is called velza, so the heading of the shared listing is swapped. The
        // replaced length stops before the colon, which keeps the colon and the line break in
        // place.
        usage.replace(0, std::string("Usage of /usr/bin/velza").size(), "Usage of velza");
        // A fault puts its message on a line of its own ahead of the full listing, while help
        // prints the listing alone.
        const std::string want = c.first_line.empty() ? usage : c.first_line + "\n" + usage;
        EXPECT_EQ(err.str(), want);
    }
}

// Once h is defined, -h sets it like any other bool and the outcome is Ok. The name help is still
// undefined in this set, so -help keeps its built-in meaning.
TEST(Options, HelpNamesDefinedAreOrdinaryOptions) {
    bool h = false;
    OptionSet set("p");
    set.add_bool("h", &h, "own h");
    std::ostringstream err;
    EXPECT_EQ(set.parse({"-h"}, err), OptionSet::Outcome::Ok);
    EXPECT_TRUE(h);
    EXPECT_EQ(set.parse({"-help"}, err), OptionSet::Outcome::Help);
}

// The word in backquotes replaces "string" as the value name and loses its quotes in the
// description. A line break in a description continues at the same indent. Defaults show only when
// they are not empty or false, with text quoted and bools bare. The one-letter bool x has its
// description on the same line, while on gets a second line.
TEST(Options, ListingShowsValueNamesAndDefaults) {
    std::string file = "out.srt";
    std::string plain;
    bool on = true;
    bool x = false;
    OptionSet set("p");
    set.add_text("o", &file, "write the `path` of the\nresult");
    set.add_text("name", &plain, "plain");
    set.add_bool("on", &on, "switch");
    set.add_bool("x", &x, "one letter");
    std::ostringstream err;
    set.print_usage(err);
    EXPECT_EQ(err.str(),
              "Usage of p:\n"
              "  -name string\n"
              "    \tplain\n"
              "  -o path\n"
              "    \twrite the path of the\n"
              "    \tresult (default \"out.srt\")\n"
              "  -on\n"
              "    \tswitch (default true)\n"
              "  -x\tone letter\n");
}

}  // namespace
}  // namespace velza
