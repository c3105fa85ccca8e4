// Subtitles made SRT in UTF-8: real files in the charsets TVs garble, the formats TVs do not read,
// the files refused, and the readers that decide whether a file holds cues.

#include "utils/subtitles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "tests/support/http_fixture.h"
#include "tests/support/subtitle_files.h"

namespace velza::utils {
namespace {

using namespace std::chrono_literals;
using velza::testing::kFrenchSrt;
using velza::testing::kRussianSrt;
using velza::testing::TempDir;
using velza::testing::write_in_charset;

std::string file_bytes(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, n);
        }
        std::fclose(f);
    }
    return bytes;
}

TEST(SubtitlesCharset, RealFilesComeOutAsUtf8WithUnixLineEnds) {
    struct Case {
        std::string name;
        std::string text;
        std::string charset;  // what the file is written in
        std::string prefix;   // bytes written before it (a BOM)
        std::string detected;
    };
    const Case cases[] = {
        {"cp1251.srt", kRussianSrt, "WINDOWS-1251", "", "WINDOWS-1251"},
        // The detector calls it ISO-8859-1, which agrees with ISO-8859-15 on every letter here.
        {"latin9.srt", kFrenchSrt, "ISO-8859-15", "", "ISO-8859-1"},
        {"utf16le.srt", kRussianSrt, "UTF-16LE", "\xFF\xFE", "UTF-16LE"},
        {"utf16be.srt", kFrenchSrt, "UTF-16BE", "\xFE\xFF", "UTF-16BE"},
        {"bom.srt", kFrenchSrt, "UTF-8", "\xEF\xBB\xBF", "UTF-8"},
        {"plain.srt", kRussianSrt, "UTF-8", "", "UTF-8"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = dir.path() + "/body";
        ASSERT_TRUE(write_in_charset(body, c.text, c.charset, /*crlf=*/true));
        const std::string bytes = c.prefix + file_bytes(body);
        const std::string path = dir.write(c.name, bytes);
        EXPECT_EQ(detect_charset(bytes), c.detected);
        auto srt = load_subtitles(path);
        ASSERT_TRUE(srt.has_value()) << srt.error().message();
        EXPECT_EQ(*srt, c.text);
    }
}

TEST(SubtitlesCharset, ANamedEncodingWinsOverTheGuess) {
    // The euro sign is where ISO-8859-15 and the detector's ISO-8859-1 part: 0xA4 is "€" in the
    // one and "¤" in the other. Only the user knows which the file is.
    const std::string text = "1\n00:00:01,000 --> 00:00:02,000\nLe café coûte 3 € à Noël.\n";
    TempDir dir;
    const std::string path = dir.path() + "/euro.srt";
    ASSERT_TRUE(write_in_charset(path, text, "ISO-8859-15", false));
    auto named = load_subtitles(path, "ISO-8859-15");
    ASSERT_TRUE(named.has_value()) << named.error().message();
    EXPECT_EQ(*named, text);
    auto guessed = load_subtitles(path);
    ASSERT_TRUE(guessed.has_value());
    EXPECT_NE(guessed->find("3 ¤ à"), std::string::npos) << *guessed;

    // A UTF-16 file named as such keeps no BOM either.
    const std::string wide = dir.path() + "/wide.srt";
    ASSERT_TRUE(write_in_charset(wide, "\xEF\xBB\xBF" + kRussianSrt, "UTF-16LE", false));
    auto w = load_subtitles(wide, "UTF-16LE");
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, kRussianSrt);
}

TEST(SubtitlesCharset, LineEndsAndTheStepsOnTheirOwn) {
    EXPECT_EQ(unix_line_ends("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(unix_line_ends(""), "");
    auto ok = to_utf8("caf\xE9", "ISO-8859-1");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "café");
    EXPECT_EQ(to_utf8("x", "NO-SUCH-CHARSET").error().message(),
              "unknown encoding NO-SUCH-CHARSET");
    EXPECT_EQ(to_utf8("\xFF\xFF\xFF", "UTF-8").error().message(), "not valid UTF-8 text");
    // Found by the fuzz target: the detector names UTF-8 for these bytes, and iconv copied the
    // invalid ones through, so the renderer would have been served broken UTF-8.
    const std::string looks_utf8 = "WEBVTT\n\nNOTE a\n\xF6\xAC\xBA\x9D\x0C ue{}\n";
    ASSERT_EQ(detect_charset(looks_utf8), "UTF-8");
    EXPECT_EQ(to_utf8(looks_utf8).error().message(), "not valid UTF-8 text");
    // Found by the fuzz target too: a file converted twice by other tools starts with two BOMs.
    EXPECT_EQ(*to_utf8("\xEF\xBB\xBF\xEF\xBB\xBF"
                       "1\n"),
              "1\n");
    // Overlong forms and surrogates are not taken for UTF-8.
    EXPECT_NE(detect_charset("\xC0\xAF text"), "UTF-8");
    EXPECT_NE(detect_charset("\xED\xA0\x80 text"), "UTF-8");
    EXPECT_TRUE(looks_binary(std::string("PNG\0\0", 5)));
    EXPECT_TRUE(looks_binary("\x01\x02\x03\x04 abc"));
    EXPECT_FALSE(
        looks_binary("one stray \x01 in a line of text is a typo" + std::string(100, '.')));
}

TEST(SubtitlesFormats, WebVttSubStationAndMicroDvdBecomeSrt) {
    struct Case {
        std::string name;
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"talk.vtt",
         "WEBVTT\n\nNOTE made for the test\n\n00:01.000 --> 00:03.500 align:start\n"
         "<b>Première</b> ligne\nseconde\n\nid-2\n01:00:04.000 --> 01:00:06.000\nZweite Zeile\n",
         "1\n00:00:01,000 --> 00:00:03,500\nPremière ligne\nseconde\n\n"
         "2\n01:00:04,000 --> 01:00:06,000\nZweite Zeile\n\n"},
        {"talk.ass",
         "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, "
         "PrimaryColour, Bold\nStyle: Default,Arial,20,&H00FFFFFF,0\n\n[Events]\nFormat: Layer, "
         "Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: "
         "0,0:00:01.00,0:00:03.50,Default,,0,0,0,,{\\b1}Grand{\\b0} début\\Nsuite\nDialogue: "
         "0,0:00:04.00,0:00:06.00,Default,,0,0,0,,Fin\n",
         "1\n00:00:01,000 --> 00:00:03,500\nGrand début\nsuite\n\n"
         "2\n00:00:04,000 --> 00:00:06,000\nFin\n\n"},
        // MicroDVD counts frames, at 23.976 a second when the file does not say.
        {"talk.sub", "{24}{72}Hallo|Welt\n{96}{144}{y:i}Zwei\n",
         "1\n00:00:01,001 --> 00:00:03,003\nHallo\nWelt\n\n"
         "2\n00:00:04,004 --> 00:00:06,006\nZwei\n\n"},
    };
    TempDir dir;
    // ffmpeg's private files go to TMPDIR: none may be left there afterwards.
    TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto srt = load_subtitles(dir.write(c.name, c.content));
        ASSERT_TRUE(srt.has_value()) << srt.error().message();
        EXPECT_EQ(*srt, c.want);
    }
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    auto left = list_dir(tmp.path());
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty()) << left->front();
}

TEST(SubtitlesFormats, AVttNamedSrtIsReadAsWhatItIs) {
    TempDir dir;
    auto srt = load_subtitles(dir.write("renamed.srt", "WEBVTT\n\n00:02.000 --> 00:03.000\nHi\n"));
    ASSERT_TRUE(srt.has_value()) << srt.error().message();
    EXPECT_EQ(*srt, "1\n00:00:02,000 --> 00:00:03,000\nHi\n\n");
}

TEST(SubtitlesFormats, BadInputIsToldWithItsPathAndReason) {
    TempDir dir;
    const std::string big = dir.path() + "/big.srt";
    {
        // Sparse: the size alone refuses it, nothing is read.
        FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(kMaxSubtitlesBytes) + 1), 0);
        std::fclose(f);
    }
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {big, "larger than 20 MiB"},
        {dir.write("image.srt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
         "binary data, not subtitles"},
        {dir.write("controls.srt", "\x01\x02\x03\x04\x05\x06 1\n00:00:01,000 --> 00:00:02,000\n"),
         "binary data, not subtitles"},
        {dir.write("words.srt", "just some words\nand more words\n"), "no subtitle cue"},
        {dir.write("empty.srt", ""), "no subtitle cue"},
        {dir.write("badtimes.srt", "1\n00:00:61,000 --> 00:00:62,000\nx\n"), "no subtitle cue"},
        {dir.write("nohead.vtt", "00:01.000 --> 00:02.000\nno WEBVTT line\n"), "no subtitle cue"},
        {dir.path() + "/missing.srt",
         "open " + dir.path() + "/missing.srt: no such file or directory"},
        {dir.path(), "not a regular file: " + dir.path()},
    };
    for (const auto& c : cases) {
        auto r = load_subtitles(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), "subtitles error: " + c.path + ": " + c.reason);
    }
    auto named = load_subtitles(dir.write("latin.srt", "1\n00:00:01,000 --> 00:00:02,000\n\xE9\n"),
                                "NO-SUCH");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().message(),
              "subtitles error: " + dir.path() + "/latin.srt: unknown encoding NO-SUCH");
}

TEST(SubtitlesReaders, SrtCuesAsPlayersReadThem) {
    struct Case {
        std::string text;
        std::vector<SubtitleCue> want;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"1\n00:00:01,000 --> 00:00:02,500\nHello\nthere\n",
         {{milliseconds(1000), milliseconds(2500), "Hello\nthere"}}},
        // No number, a dot for the comma, short fractions, blank lines in plenty.
        {"\n\n00:01:02.5 --> 00:01:03.25\nA\n\n\n\n7\n10:00:00,000 --> 10:00:01,000\nB\n",
         {{milliseconds(62500), milliseconds(63250), "A"},
          {milliseconds(36'000'000), milliseconds(36'001'000), "B"}}},
        // A block that is no cue is passed over; the next one still counts.
        {"1\nnot a time\ntext\n\n2\n00:00:03,000 --> 00:00:04,000\nkept\n",
         {{milliseconds(3000), milliseconds(4000), "kept"}}},
        {"1\n00:00:01,000 --> \ntext\n", {}},
        {"1\n00:00:01,0000 --> 00:00:02,000\ntext\n", {}},
        {"1\n-1:00:01,000 --> 00:00:02,000\ntext\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = read_srt_cues(c.text);
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start) << c.text;
            EXPECT_EQ(got[i].end, c.want[i].end) << c.text;
            EXPECT_EQ(got[i].text, c.want[i].text) << c.text;
        }
    }
    EXPECT_EQ(write_srt(read_srt_cues("00:00:01,000 --> 00:00:02,000\nA\n\n"
                                      "9\n01:02:03,004 --> 01:02:04,000\nB\nC\n")),
              "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n01:02:03,004 --> 01:02:04,000\nB\nC\n\n");
}

TEST(SubtitlesReaders, VttCuesNeedTheHeaderAndSkipNotes) {
    auto cues = read_vtt_cues(
        "\xEF\xBB\xBFWEBVTT - title\n\nSTYLE\n::cue { color: red }\n\nNOTE\n00:00.000 --> "
        "00:01.000\n\nintro\n00:00:05.000 --> 00:00:06.000 line:0\nFirst\n");
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].start, 5s);
    EXPECT_EQ(cues[0].text, "First");
    EXPECT_TRUE(read_vtt_cues("00:00.000 --> 00:01.000\nx\n").empty());
    EXPECT_EQ(subtitles_format_of("/a/b.SRT"), SubtitlesFormat::Srt);
    EXPECT_EQ(subtitles_format_of("b.en.Vtt"), SubtitlesFormat::WebVtt);
    EXPECT_EQ(subtitles_format_of("b.ssa"), SubtitlesFormat::SubStation);
    EXPECT_EQ(subtitles_format_of("b.sub"), SubtitlesFormat::MicroDvd);
    EXPECT_EQ(subtitles_format_of("b.txt"), std::nullopt);
    EXPECT_EQ(subtitles_format_of("dir.srt/b"), std::nullopt);
}

}  // namespace
}  // namespace velza::utils
