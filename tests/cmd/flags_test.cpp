// The option checks in order, their messages, the listing format and the mode choice: in process
// with a scripted discovery, and through the real program where exit statuses and the text on
// the error stream matter. Nothing here searches the network (every run names -t or stops
// before discovery); the searching cases live in listing_lab_test.cpp, inside a namespace.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "cmd/velza/flags.h"
#include "tests/support/http_fixture.h"
#include "tests/support/run_velza.h"

namespace velza::cmd {
namespace {

using devices::kErrNoRenderers;
using devices::RendererList;
using testing::run_velza;
using testing::RunSpec;

// The extension is what follows the last dot, but only if no path separator comes after that dot.
// "a.tar.gz" loses just ".gz" and gives "a.tar.srt", while in "my.films/movie" the dot belongs to
// the folder, so ".srt" is appended. A backslash counts as a separator as well. A leading dot gets
// no special treatment: ".hidden" is all extension and becomes ".srt", the same result as an empty
// name.
TEST(DefaultSubtitles, ReplacesTheLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"movie.mp4", "movie.srt"},
        {"a.tar.gz", "a.tar.srt"},
        {"/media/films/movie.mkv", "/media/films/movie.srt"},
        {"movie", "movie.srt"},
        {"my.films/movie", "my.films/movie.srt"},
        {"C:\\my.films\\movie", "C:\\my.films\\movie.srt"},
        {".hidden", ".srt"},
        {"movie.", "movie.srt"},
        {"", ".srt"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(default_subtitles(in), want) << in;
    }
}

// A discovery that answers from a script and counts its calls.
struct ScriptedDiscovery {
    // Answers are used up in call order: the first search gets answers[0], the second answers[1].
    // A search beyond the end fails with kErrNoRenderers, so an empty script acts like a network
    // without renderers.
    std::vector<Result<RendererList>> answers;
    int calls = 0;
    // The returned function keeps a pointer to this object, so the ScriptedDiscovery must stay
    // alive and in place for as long as the loader may be called. The tests hold it in a local
    // declared before the call.
    ServiceLoader loader() {
        return [this](int wait) -> Result<RendererList> {
            // The wait passed by the code under test must be 1. The check is not fatal, so the
            // scripted answer is still given and the rest of the case can be judged.
            EXPECT_EQ(wait, 1);
            // The count goes up before the range check, so a search the script did not foresee
            // still shows in calls. With one answer, a second call reads index 1, fails, and
            // leaves calls at 2.
            auto i = static_cast<std::size_t>(calls++);
            if (i < answers.size()) {
                return answers[i];
            }
            return fail(kErrNoRenderers);
        };
    }
};

// The order is deliberately not the sorted one. In byte order "A" (65) comes before "a" (97) and
// "a" before "b" (98), so the pick must be the second entry. Code that took the first one found
// would return b.xml, and a sort that ignores case could not tell "A" from "a".
const RendererList kThree = {
    {"b", "http://10.0.0.2/b.xml"}, {"A", "http://10.0.0.1/A.xml"}, {"a", "http://10.0.0.3/a.xml"}};

// Captures what the listing writes to standard output.
class CoutCapture {
  public:
    // rdbuf with an argument installs the new buffer and returns the one it replaced, which is how
    // old_ gets its value. The initializer already uses buf_, so buf_ has to be constructed first.
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    // The destructor body runs before buf_ is destroyed, so std::cout does not keep a pointer to a
    // dead buffer. It also runs when a failed ASSERT leaves the test early.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

  private:
    // Must stay declared above old_: members are initialized in declaration order, and old_ is
    // initialized through this one.
    std::ostringstream buf_;
    // Borrowed, not owned: it is only kept to be put back.
    std::streambuf* old_;
};

// None of these option sets has a media file, a media URL or the list option, and that is what
// makes them desktop runs. Several values would fail a later check, such as a subtitles file that
// does not exist or a renderer URL that is no URI, so success shows that those checks were
// skipped.
TEST(ProcessFlags, DesktopModeSkipsEveryOtherCheck) {
    const std::vector<Options> cases = {
        {},
        {.subtitles_file = "/no/such/subs.srt"},
        {.renderer_url = "not a uri"},
        {.transcode = true},
        {.subtitles_file = "x", .renderer_url = "y", .transcode = true, .version = true},
    };
    // Taken by value because process_flags may write to the options it is given.
    for (auto opts : cases) {
        // Nothing is scripted, so a search made by mistake would both return an error and raise
        // the call count.
        ScriptedDiscovery d;
        EXPECT_TRUE(wants_desktop(opts));
        auto res = process_flags(opts, {.args = {"-x"}, .given = 3}, d.loader());
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_TRUE(res->gui);
        EXPECT_FALSE(res->exit);
        // The renderer URL stays empty even where the options carry one.
        EXPECT_EQ(res->renderer_url, "");
        EXPECT_EQ(d.calls, 0);
    }
}

struct FlagCase {
    std::string name;
    Options opts;
    // How many options the command line gave. The -l check goes by this number: 1 means that -l
    // stands alone, and a higher one makes it refuse.
    std::size_t given;
    // Handed to ScriptedDiscovery as its answers. Some cases hold more of them than searches
    // allows, to show that the later ones stay unused.
    std::vector<Result<RendererList>> discovery;
    std::string error;         // exact chain; "" for success
    std::string renderer_url;  // on success
    std::string subs;          // -s after validation, on success
    int searches;              // discovery calls expected
    // Whether kErrNoRenderers can still be found under the wrapping messages. It has a default and
    // comes last, so most cases can leave it out.
    bool is_no_renderers = false;
};

// No text in slide_seconds stands for the default of five. Text that is not a positive whole
// number is refused by process_flags, as the "0" and "2.5" cases below show.
TEST(SlideFlag, SecondsOrFiveByDefault) {
    EXPECT_EQ(slide_time_of({}), std::chrono::seconds(5));
    EXPECT_EQ(slide_time_of({.slide_seconds = "12"}), std::chrono::seconds(12));
}

// The order shows in which error wins when two things are wrong. With a missing -v file and no
// renderer, the checkTflag error is reported, so the renderer is settled before the file is looked
// up. The -l check also comes after the search: "-l beside another option" fails, yet one search
// has been made by then.
TEST(ProcessFlags, ChecksInOrder) {
    velza::testing::TempDir dir;
    // One byte of content is enough for the cases that succeed, so no real media is needed.
    const std::string movie = dir.write("movie.mp4", "x");
    const std::string subs = dir.write("given.srt", "1");
    // Never created. The full path is kept because it appears in the expected stat messages.
    const std::string missing = dir.path() + "/missing.mp4";
    // A default subtitles path is filled in without being looked up: movie.srt is not created
    // here, yet the cases that expect it succeed. A path given with -s is looked up, and a missing
    // one is an error.
    const std::vector<FlagCase> cases = {
        {"-t is taken as it stands",
         {.media_file = movie, .renderer_url = "http://10.0.0.9:49494/d.xml"},
         2,
         {},
         "",
         "http://10.0.0.9:49494/d.xml",
         dir.path() + "/movie.srt",
         0},
        {"-t as an absolute path passes",
         {.media_file = movie, .renderer_url = "/d.xml"},
         2,
         {},
         "",
         "/d.xml",
         dir.path() + "/movie.srt",
         0},
        {"-t that is no request URI",
         {.media_file = movie, .renderer_url = "x"},
         2,
         {},
         "checkflags error: checkTflag parse error: parse \"x\": invalid URI for request",
         "",
         "",
         0},
        {"discovery picks the first name in byte order",
         {.media_file = movie, .subtitles_file = subs},
         2,
         {kThree},
         "",
         "http://10.0.0.1/A.xml",
         subs,
         1},
        {"no renderer",
         {.media_file = movie},
         1,
         {fail(kErrNoRenderers)},
         "checkflags error: checkTflag service loading error: loadSSDPservices: No available "
         "Media Renderers",
         "",
         "",
         1,
         true},
        {"a missing -v fails in checkTflag first without a renderer",
         {.media_file = missing},
         1,
         {fail(kErrNoRenderers)},
         "checkflags error: checkTflag service loading error: loadSSDPservices: No available "
         "Media Renderers",
         "",
         "",
         1,
         true},
        {"an empty discovery result reaches the picker",
         {.media_file = movie},
         1,
         {RendererList{}},
         "checkflags error: checkTflag device picker error: devicePicker: Requested device not "
         "available",
         "",
         "",
         1},
        {"a missing -v with -t",
         {.media_file = missing, .renderer_url = "http://h/d.xml"},
         2,
         {},
         "checkflags error: checkVflags error: stat " + missing + ": no such file or directory",
         "",
         "",
         0},
        {"a missing -v after discovery",
         {.media_file = missing},
         1,
         {kThree},
         "checkflags error: checkVflags error: stat " + missing + ": no such file or directory",
         "",
         "",
         1},
        {"a queue of files that exist",
         {.media_file = movie, .renderer_url = "http://h/d.xml", .queue = {subs, movie}},
         2,
         {},
         "",
         "http://h/d.xml",
         dir.path() + "/movie.srt",
         0},
        {"a missing file in the queue",
         {.media_file = movie, .renderer_url = "http://h/d.xml", .queue = {movie, missing}},
         2,
         {},
         "checkflags error: checkVflags error: stat " + missing + ": no such file or directory",
         "",
         "",
         0},
        {"the queue after -u is looked up too",
         {.media_url = "http://h/m.mp4", .renderer_url = "http://h/d", .queue = {missing}},
         2,
         {},
         "checkflags error: checkVflags error: stat " + missing + ": no such file or directory",
         "",
         "",
         0},
        {"a missing -s",
         {.media_file = movie,
          .subtitles_file = dir.path() + "/none.srt",
          .renderer_url = "http://h/d.xml"},
         3,
         {},
         "checkflags error: checkSflags error: stat " + dir.path() +
             "/none.srt: no such file or directory",
         "",
         "",
         0},
        {"-slide of a zero",
         {.media_file = movie, .slide_seconds = "0", .renderer_url = "http://h/d.xml"},
         3,
         {},
         "checkflags error: invalid -slide value: 0",
         "",
         "",
         0},
        {"-slide of no whole number",
         {.media_file = movie, .slide_seconds = "2.5", .renderer_url = "http://h/d.xml"},
         3,
         {},
         "checkflags error: invalid -slide value: 2.5",
         "",
         "",
         0},
        {"-slide in seconds",
         {.media_file = movie, .slide_seconds = "12", .renderer_url = "http://h/d.xml"},
         3,
         {},
         "",
         "http://h/d.xml",
         dir.path() + "/movie.srt",
         0},
        // A stream has no folder for subtitles to lie beside: the renderer is told of none.
        {"-u alone has no subtitles",
         {.media_url = "http://h/m.mp4", .renderer_url = "http://h/d"},
         2,
         {},
         "",
         "http://h/d",
         "",
         0},
        {"-v is not looked up beside -u",
         {.media_file = missing, .media_url = "http://h/m.mp4", .renderer_url = "http://h/d"},
         3,
         {},
         "",
         "http://h/d",
         dir.path() + "/missing.srt",
         0},
        {"-l lists what the pick's search found",
         {.list = true},
         1,
         {kThree, kThree},
         "",
         "http://10.0.0.1/A.xml",
         "",
         1},
        {"-l beside another option",
         {.list = true, .version = true},
         2,
         {kThree},
         "checkflags error: checkLflag error: cant combine -l with other flags",
         "",
         "",
         1},
        {"-l with -t still refuses company",
         {.renderer_url = "http://h/d", .list = true},
         2,
         {},
         "checkflags error: checkLflag error: cant combine -l with other flags",
         "",
         "",
         0},
        {"-l on a network without renderers",
         {.list = true},
         1,
         {fail(kErrNoRenderers)},
         "checkflags error: checkTflag service loading error: loadSSDPservices: No available "
         "Media Renderers",
         "",
         "",
         1,
         true},
        {"-l does not search again: a second search would find nothing",
         {.list = true},
         1,
         {kThree, fail(kErrNoRenderers)},
         "",
         "http://10.0.0.1/A.xml",
         "",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, with the case's answers and a call count of zero.
        ScriptedDiscovery d{c.discovery};
        // A copy, since process_flags writes the default subtitles path into it. The check at the
        // end of the loop reads that path back.
        Options opts = c.opts;
        // Lives for one pass of the loop, so std::cout gets its own buffer back before the next
        // case, also after the continue below.
        CoutCapture out;
        auto res = process_flags(opts, {.args = {"-v"}, .given = c.given}, d.loader());
        // Checked before the branch, so it holds for failures as well as successes.
        EXPECT_EQ(d.calls, c.searches);
        if (!c.error.empty()) {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().message(), c.error);
            // Compared in both directions. An empty list from a search that succeeded fails in the
            // picker with an error of its own, and that one must not count as kErrNoRenderers.
            EXPECT_EQ(is(res.error(), kErrNoRenderers), c.is_no_renderers);
            // A refused or failed -l must not leave half a listing behind.
            EXPECT_EQ(out.text(), "");
            continue;
        }
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_FALSE(res->gui);
        EXPECT_EQ(res->renderer_url, c.renderer_url);
        // With -l the run ends after the listing, so exit is set and the subtitles path is not
        // compared. The exact text of the listing is checked by the Listing tests.
        if (opts.list) {
            EXPECT_TRUE(res->exit);
            EXPECT_NE(out.text(), "");
        } else {
            EXPECT_FALSE(res->exit);
            // With -u alone the path stays empty. With -v beside it, the path comes from the -v
            // name, even though that file is missing: missing.mp4 gives missing.srt.
            EXPECT_EQ(opts.subtitles_file, c.subs);
        }
    }
}

TEST(ProcessFlags, TranscodeNeedsFfmpegBeforeAnyDiscovery) {
    // setenv may invalidate the pointer getenv returned, so the value is copied into a string
    // before PATH is changed.
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-velza", 1);
    // Discovery would succeed if asked, so the failure can only come from a check made before it.
    ScriptedDiscovery d{{kThree}};
    // The media file need not exist: the run fails before -v is looked up.
    Options opts{.media_file = "movie.mp4", .transcode = true};
    auto res = process_flags(opts, {.args = {"-v"}, .given = 2}, d.loader());
    ::setenv("PATH", saved.c_str(), 1);
    // PATH belongs to the whole process and has to be restored before this line, because a failed
    // ASSERT returns at once and would leave later tests with the changed value.
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "checkflags error: checkTCflag parse error: exec: \"ffmpeg\": executable file not "
              "found in $PATH");
    EXPECT_EQ(d.calls, 0);
}

// Numbers are given after sorting: Bedroom is found second but becomes Device 1. The leading
// newline is written once, and each renderer then takes a heading, a rule, a model line, a URL
// line and a blank line. An empty name is still listed, with nothing after "Model: ".
TEST(Listing, WritesFiveLinesPerRendererInNameOrder) {
    struct Case {
        std::string name;
        RendererList found;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"two renderers",
         {{"Living Room", "http://10.0.0.5:49152/desc.xml"},
          {"Bedroom", "http://10.0.0.6:8080/dd.xml"}},
         "\nDevice 1\n--------\nModel: Bedroom\nURL:   http://10.0.0.6:8080/dd.xml\n\n"
         "Device 2\n--------\nModel: Living Room\nURL:   http://10.0.0.5:49152/desc.xml\n\n"},
        {"an empty name comes first",
         {{"TV", "http://t/"}, {"", "http://e/"}},
         "\nDevice 1\n--------\nModel: \nURL:   http://e/\n\n"
         "Device 2\n--------\nModel: TV\nURL:   http://t/\n\n"},
        {"upper case before lower case", kThree,
         "\nDevice 1\n--------\nModel: A\nURL:   http://10.0.0.1/A.xml\n\n"
         "Device 2\n--------\nModel: a\nURL:   http://10.0.0.3/a.xml\n\n"
         "Device 3\n--------\nModel: b\nURL:   http://10.0.0.2/b.xml\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner braces make a script of one answer, the outer ones fill the struct.
        ScriptedDiscovery d{{c.found}};
        std::ostringstream out;
        // The listing goes to the stream passed in, so std::cout need not be captured here.
        auto st = list_renderers({.given = 1}, out, d.loader());
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(out.str(), c.want);
    }
}

// The two failures happen at different points: company for -l is refused before a search is made,
// while the other case needs one search to fail.
TEST(Listing, FailuresWriteNothing) {
    struct Case {
        std::string name;
        std::size_t given;
        std::string message;
        int searches;
    };
    const std::vector<Case> cases = {
        {"another option given", 2, "cant combine -l with other flags", 0},
        {"discovery failed", 1, "failed to list devices", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases get the same failing script, so only the number of given options decides
        // which message comes back.
        ScriptedDiscovery d{{fail(kErrNoRenderers)}};
        std::ostringstream out;
        auto st = list_renderers({.given = c.given}, out, d.loader());
        ASSERT_FALSE(st);
        // Plain values: the cause is not carried.
        EXPECT_EQ(st.error().message(), c.message);
        // Also null after the failed search, so a caller has only the text to go by. process_flags
        // differs: there kErrNoRenderers can still be found in the chain.
        EXPECT_EQ(st.error().cause(), nullptr);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(d.calls, c.searches);
    }
}

// Compared byte for byte with what the program prints, so a new option or a changed help text has
// to be changed here too. Options stand in alphabetical order, and those that take a value have
// "string" after their name. The one-letter switch -l has its help on the same line after a tab;
// the others have it on the next line, after four spaces and a tab.
std::string usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -doctor\n"
           "    \tReport on the renderer (-t, or the first one found) and this machine, and with "
           "-v on what a cast would do with the file; sends no media. Exit status 1 when it finds "
           "a problem.\n"
           "  -l\tList all available UPnP/DLNA Media Renderer models and URLs.\n"
           "  -s string\n"
           "    \tLocal path to the subtitles file.\n"
           "  -sb\n"
           "    \tBurn the subtitles into the video (transcodes it with ffmpeg).\n"
           "  -se string\n"
           "    \tCharset of the subtitles file, where detection guesses wrong (e.g. "
           "WINDOWS-1250, ISO-8859-15).\n"
           "  -sl string\n"
           "    \tPreferred subtitles languages, first first (e.g. fr,en). Default: from LANG.\n"
           "  -slide string\n"
           "    \tSeconds a picture stays shown in a queue before the next item. Default: 5.\n"
           "  -st string\n"
           "    \tSubtitle track inside the media to show: its number (from 0) or language "
           "(e.g. eng).\n"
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
           "    \tPrint version.\n"
           "Arguments after the options are further media files, cast in turn after -v or -u\n"
           "(\"n\" skips to the next one):\n"
           "  velza -v a.mp4 b.mp4 c.mkv\n";
}

struct ProgramCase {
    std::string name;
    std::vector<std::string> args;
    // Variables for this run, written NAME=value.
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
};

// Status 0 is for the version and for help, 1 for a check that failed, 2 for a command line that
// cannot be parsed. The version is printed only when -version, spelled just so, is the first
// argument. Parsing still goes first: "-version -bogus" ends with status 2 and prints no version.
TEST(Program, StatusesAndMessages) {
    velza::testing::TempDir dir;
    const std::string movie = dir.write("movie.mp4", "x");
    const std::string missing = dir.path() + "/missing.mp4";
    // A fixed program name makes the usage text predictable, wherever the real binary lies.
    const std::string program = "velza-under-test";
    // Taken from version_text(), so a new version number needs no change here.
    const std::string version = std::string("Velza Version: ") + version_text() + "\n";
    // Shared by the cases that get past parsing and then stop at the missing file. For those with
    // -version it shows that the option was accepted without printing anything.
    const std::string vfail = "Encountered error(s): checkflags error: checkVflags error: stat " +
                              missing + ": no such file or directory\n";
    // A full URL for -t takes the place of a search. The runs that use it end in a check or with
    // the version, before a cast could begin.
    const std::string t = "http://127.0.0.1:9/d.xml";
    // Two cases need a closer look. "-tc=false" repeats the default but still counts as a given
    // option, so -l refuses it. In "-v missing -t URL extra -x", the options end at "extra", so
    // "-x" is one more file and not an unknown option: the status is 1, not 2.
    const std::vector<ProgramCase> cases = {
        {"version", {"-version"}, {}, 0, version, ""},
        {"version before other options",
         {"-version", "-v", missing, "-tc", "-t", t},
         {},
         0,
         version,
         ""},
        {"version first, a fault later",
         {"-version", "-bogus"},
         {},
         2,
         "",
         "flag provided but not defined: -bogus\n" + usage(program)},
        {"version with a value only counts",
         {"-version=true", "-v", missing, "-t", t},
         {},
         1,
         "",
         vfail},
        {"version with two dashes only counts",
         {"--version", "-v", missing, "-t", t},
         {},
         1,
         "",
         vfail},
        {"version later only counts", {"-v", missing, "-t", t, "-version"}, {}, 1, "", vfail},
        {"help", {"-h"}, {}, 0, "", usage(program)},
        {"help, long", {"-help"}, {}, 0, "", usage(program)},
        {"unknown option",
         {"-x"},
         {},
         2,
         "",
         "flag provided but not defined: -x\n" + usage(program)},
        {"text option without value",
         {"-v"},
         {},
         2,
         "",
         "flag needs an argument: -v\n" + usage(program)},
        {"bad boolean",
         {"-tc=maybe"},
         {},
         2,
         "",
         "invalid boolean value \"maybe\" for -tc: parse error\n" + usage(program)},
        {"bad syntax", {"-=x"}, {}, 2, "", "bad flag syntax: -=x\n" + usage(program)},
        {"-t no request URI",
         {"-t", "x", "-v", movie},
         {},
         1,
         "",
         "Encountered error(s): checkflags error: checkTflag parse error: parse \"x\": invalid "
         "URI for request\n"},
        {"-v missing", {"-v", missing, "-t", t}, {}, 1, "", vfail},
        {"-s missing",
         {"-v", movie, "-s", dir.path() + "/no.srt", "-t", t},
         {},
         1,
         "",
         "Encountered error(s): checkflags error: checkSflags error: stat " + dir.path() +
             "/no.srt: no such file or directory\n"},
        {"-tc without ffmpeg",
         {"-tc", "-v", movie, "-t", t},
         {"PATH=/nonexistent-velza"},
         1,
         "",
         "Encountered error(s): checkflags error: checkTCflag parse error: exec: \"ffmpeg\": "
         "executable file not found in $PATH\n"},
        {"-l beside -t",
         {"-t", t, "-l"},
         {},
         1,
         "",
         "Encountered error(s): checkflags error: checkLflag error: cant combine -l with other "
         "flags\n"},
        {"-l beside a default value",
         {"-l", "-tc=false", "-t", t},
         {},
         1,
         "",
         "Encountered error(s): checkflags error: checkLflag error: cant combine -l with other "
         "flags\n"},
        {"the -v file is looked up before the queue",
         {"-v", missing, "-t", t, "extra", "-x"},
         {},
         1,
         "",
         vfail},
        {"the arguments after the options are files of the queue",
         {"-v", movie, "-t", t, movie, missing},
         {},
         1,
         "",
         vfail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PATH is changed only for the program being run, so nothing has to be restored between
        // cases.
        auto r = run_velza(RunSpec{.args = c.args, .env = c.env, .argv0 = program});
        // None of the three comparisons is fatal, so a wrong status is reported together with the
        // text that explains it.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// With no argv0 set, the usage text is expected to carry the path from velza_path() in full, not
// shortened to the file name.
TEST(Program, UsageNamesTheProgramAsInvoked) {
    auto r = run_velza(RunSpec{.args = {"-h"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, usage(testing::velza_path()));
}

}  // namespace
}  // namespace velza::cmd
