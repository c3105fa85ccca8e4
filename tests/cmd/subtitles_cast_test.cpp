// The subtitles of a terminal cast, through the real program against a fake renderer on loopback:
// what is announced and what the renderer fetches (UTF-8 SRT from any charset, format or track),
// the line on standard error that names the choice, and subtitles that cannot be used.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_bytes.h"
#include "tests/support/run_velza.h"
#include "tests/support/subtitle_files.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::cmd::testing::fetch_url;
using velza::cmd::testing::text_between;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::kFrenchSrt;
using velza::testing::kMp4;
using velza::testing::kRussianSrt;
using velza::testing::RecordedRequest;
using velza::testing::shell;
using velza::testing::shell_quote;
using velza::testing::TempDir;
using velza::testing::TmuxScreen;

// Returns the whole file. One that cannot be opened gives an empty string, just as an empty file
// does, so a comparison with non-empty text is what proves that something was written.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a new folder of media and subtitles and a fake renderer of its own. The cases
// within one test share both, so they clear the recorded requests between runs.
class SubtitlesCast : public ::testing::Test {
  protected:
    // The language and charset cases depend on which names lie side by side, so a file added to
    // one of these folders can change what another case picks. The binary bad/movie.srt is built
    // with an explicit length of 16, because its zero bytes would otherwise end the string early.
    void SetUp() override {
        // Each case gets a folder of its own: what lies beside the media decides the pick.
        for (const char* d : {"ru", "langs", "named", "bad", "mkv", "prefer"}) {
            (void)shell("mkdir -p " + shell_quote(dir_.path() + "/" + d));
            (void)dir_.write(std::string(d) + "/movie.mp4", kMp4);
        }
        ASSERT_TRUE(velza::testing::write_in_charset(dir_.path() + "/ru/movie.srt", kRussianSrt,
                                                     "WINDOWS-1251", true));
        (void)dir_.write("langs/movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nplain\n");
        (void)dir_.write("langs/movie.fr.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nen français\n");
        (void)dir_.write("langs/movie.de.ass",
                         "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, "
                         "End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: "
                         "0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}auf Deutsch{\\i0}\n");
        // The euro sign is what makes this case telling: ISO-8859-15 has it at byte 0xA4, where
        // ISO-8859-1 and Windows-1252 have the general currency sign. A guessed charset could thus
        // serve the wrong character, and only obeying `-se` is sure to give the expected text.
        ASSERT_TRUE(velza::testing::write_in_charset(
            dir_.path() + "/named/euro.srt", "1\n00:00:01,000 --> 00:00:02,000\n3 € à Noël\n",
            "ISO-8859-15", false));
        (void)dir_.write("bad/movie.srt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        (void)dir_.write("bad/words.srt", "no cue in here\n");
        // The two sources do not share the stem of film.mkv, so they do not count as subtitles
        // beside it and the cases really reach the tracks inside.
        const std::string eng =
            dir_.write("mkv/eng.src", "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
        const std::string fra = dir_.write("mkv/fra.src", kFrenchSrt);
        // The order of the arguments fixes the track numbers the cases use: English is track 0 and
        // French is track 1.
        ASSERT_TRUE(velza::testing::make_mkv_with_text_tracks(dir_.path() + "/mkv/film.mkv", 2, eng,
                                                              "eng", fra, "fra"));
    }

    // Starts a cast on a tmux screen, with the test's folder given to it so that relative paths
    // such as ru/movie.mp4 resolve there. `args` goes in unquoted for the shell to split into
    // words, so it must not hold a path with spaces. Standard error goes to a file, which keeps it
    // apart from what is drawn on the screen.
    std::unique_ptr<TmuxScreen> start(const std::string& args, const std::string& err_file) {
        auto t = std::make_unique<TmuxScreen>(
            "LANG=C " + shell_quote(velza::cmd::testing::velza_path()) + " " + args + " -t " +
                shell_quote(renderer_.description_url()) + " 2>" + shell_quote(err_file),
            dir_.path());
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(t->started());
        return t;
    }

    TempDir dir_;
    FakeRenderer renderer_;
};

// Each case runs a full cast: wait for the announcement, fetch what it names, wait for Play, leave
// with Escape, then compare standard error.
TEST_F(SubtitlesCast, TheRendererFetchesUtf8SrtOfWhatWasChosen) {
    const std::string d = dir_.path();
    struct Case {
        std::string name;
        std::string args;
        std::string captions_tail;  // "" for none announced
        std::string served;
        std::string err;  // standard error, whole
    };
    // With `-sl ja,fr` no Japanese file exists, so the second choice wins. Its WebVTT time
    // 00:01.000 is served as 00:00:01,000, and the announced name ends in .srt whatever the source
    // was. Converted files and tracks end with a blank line, while SRT files are served with the
    // ending they had. From SubStation, the italic marks around "auf Deutsch" are dropped. The
    // preference `fr` also matches a track tagged `fra`.
    const Case cases[] = {
        {"found beside the media, in Windows-1251", "-v ru/movie.mp4", "/movie.srt", kRussianSrt,
         "subtitles: " + d + "/ru/movie.srt\n"},
        {"the preferred language wins, converted from WebVTT", "-v langs/movie.mp4 -sl ja,fr",
         "/movie.fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nen français\n\n",
         "subtitles: " + d + "/langs/movie.fr.vtt (fr)\n"},
        {"from SubStation", "-v langs/movie.mp4 -sl de", "/movie.de.srt",
         "1\n00:00:01,000 --> 00:00:02,000\nauf Deutsch\n\n",
         "subtitles: " + d + "/langs/movie.de.ass (de)\n"},
        {"no language preferred: the file without one", "-v langs/movie.mp4", "/movie.srt",
         "1\n00:00:01,000 --> 00:00:02,000\nplain\n", "subtitles: " + d + "/langs/movie.srt\n"},
        {"named, in the charset the user names",
         "-v named/movie.mp4 -s named/euro.srt -se "
         "ISO-8859-15",
         "/euro.srt", "1\n00:00:01,000 --> 00:00:02,000\n3 € à Noël\n",
         "subtitles: " + d + "/named/euro.srt\n"},
        {"a track by language", "-v mkv/film.mkv -st fra", "/film.mkv.track1.srt",
         kFrenchSrt + "\n", "subtitles: track 1 (subrip, fra) of " + d + "/mkv/film.mkv\n"},
        {"a track by number", "-v mkv/film.mkv -st 0", "/film.mkv.track0.srt",
         "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n",
         "subtitles: track 0 (subrip, eng) of " + d + "/mkv/film.mkv\n"},
        {"no file beside it: the track of a preferred language", "-v mkv/film.mkv -sl fr",
         "/film.mkv.track1.srt", kFrenchSrt + "\n",
         "subtitles: track 1 (subrip, fra) of " + d + "/mkv/film.mkv\n"},
        // Found, but no subtitles: said, and the cast goes on without.
        {"found but binary", "-v bad/movie.mp4", "", "",
         "subtitles error: " + d + "/bad/movie.srt: binary data, not subtitles\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, front() below would return the announcement of an earlier case.
        renderer_.clear();
        const std::string err_file = d + "/err.txt";
        auto t = start(c.args, err_file);
        ASSERT_TRUE(
            eventually([&] { return !renderer_.requests("SetAVTransportURI").empty(); }, 20s))
            << t->dump();
        const RecordedRequest r = renderer_.requests("SetAVTransportURI").front();
        // The metadata travels as escaped XML inside the SOAP body, so the markers to search for
        // are &gt; and &lt; and not the plain brackets.
        const std::string captions =
            text_between(r.body, "sec:CaptionInfo sec:type=\"srt\"&gt;", "&lt;");
        if (c.captions_tail.empty()) {
            EXPECT_EQ(r.body.find("CaptionInfo"), std::string::npos) << r.body;
        } else {
            EXPECT_TRUE(captions.ends_with(c.captions_tail)) << r.body;
            // Fetched before Escape is sent, while the cast is still running to serve it.
            EXPECT_EQ(fetch_url(captions), c.served);
            // `-I` asks with HEAD, so this also checks that the headers are right when no body is
            // requested.
            auto head = shell("curl -fsSI --max-time 5 " + shell_quote(captions));
            EXPECT_NE(head.out.find("Content-Type: text/srt; charset=utf-8"), std::string::npos)
                << head.out;
        }
        // Escape waits for Play, so that the case covers the whole start and does not interrupt it
        // halfway.
        EXPECT_TRUE(eventually([&] { return !renderer_.requests("Play").empty(); }, 15s));
        t->keys("Escape");
        ASSERT_TRUE(eventually([&] { return t->ended(); }, 20s)) << t->dump();
        EXPECT_EQ(t->status(), 0);
        // Read only after the program has ended, when its last line is sure to be in the file. The
        // shell's redirection empties the file at each start, so nothing of an earlier case is
        // left in it.
        EXPECT_EQ(file_text(err_file), c.err);
    }
}

// These runs need no screen, as the program must give up by itself. The limit of 30 seconds ends a
// run that wrongly goes on to cast.
TEST_F(SubtitlesCast, NamedSubtitlesThatCannotBeUsedEndTheStartBeforeTheRendererHearsOfIt) {
    const std::string d = dir_.path();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error;
    };
    // One case for each way of naming subtitles: a file without cues, a file with a charset that
    // does not exist, and a track language that film.mkv, with only eng and fra, does not have.
    // Subtitles that were merely found are treated more mildly: the binary file in the other test
    // costs one line of error and the cast goes on.
    const Case cases[] = {
        {"no cue",
         {"-v", d + "/bad/movie.mp4", "-s", d + "/bad/words.srt"},
         "subtitles error: " + d + "/bad/words.srt: no subtitle cue"},
        {"an encoding nobody knows",
         {"-v", d + "/named/movie.mp4", "-s", d + "/named/euro.srt", "-se", "KLINGON-8"},
         "subtitles error: " + d + "/named/euro.srt: unknown encoding KLINGON-8"},
        {"a track the media lacks",
         {"-v", d + "/mkv/film.mkv", "-st", "deu"},
         "subtitles error: no subtitle track deu in " + d + "/mkv/film.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.clear();
        auto args = c.args;
        args.insert(args.end(), {"-t", renderer_.description_url()});
        auto r = velza::cmd::testing::run_velza({.args = args, .limit = 30s});
        EXPECT_EQ(r.status, 1);
        // Only the beginning is compared, which leaves room for detail after it, such as what the
        // charset or media library reports.
        EXPECT_TRUE(r.err.starts_with("Encountered error(s): " + c.error)) << r.err;
        // Not even the description was asked for: the subtitles come first.
        EXPECT_TRUE(renderer_.requests().empty());
    }
}

}  // namespace
