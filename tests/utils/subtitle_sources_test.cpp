// Where subtitles come from: the files beside the media with their languages, the tracks of a
// real MKV made for the run, and the preferred languages that choose.

#include "utils/subtitle_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/http_fixture.h"
#include "tests/support/subtitle_files.h"
#include "utils/subtitles.h"

namespace velza::utils {
namespace {

using velza::testing::TempDir;

TEST(SubtitleLanguages, FromTheListOrTheEnvironment) {
    struct Case {
        std::string list;
        std::string language_env;
        std::string lang_env;
        std::vector<std::string> want;
    };
    // A given list wins over the environment, and LANGUAGE wins over LANG. Regions are cut off and
    // repeats dropped, so "pt_BR:pt:en" gives pt and en. The C and POSIX locales name no language.
    // List entries are trimmed and lower-cased, but "eng" is not shortened to "en".
    const Case cases[] = {
        {"fr,EN", "", "de_DE.UTF-8", {"fr", "en"}},
        {"", "", "de_DE.UTF-8", {"de"}},
        {"", "pt_BR:pt:en", "de_DE.UTF-8", {"pt", "en"}},
        {"", "", "C.UTF-8", {}},
        {"", "", "POSIX", {}},
        {" eng , fra ,eng", "", "", {"eng", "fra"}},
    };
    // Each row sets both variables and removes LC_ALL and LC_MESSAGES, which take precedence over
    // LANG and would let the machine's own settings into the result.
    for (const auto& c : cases) {
        ::setenv("LANGUAGE", c.language_env.c_str(), 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", c.lang_env.c_str(), 1);
        EXPECT_EQ(preferred_languages(c.list), c.want) << c.list << "|" << c.lang_env;
    }
    ::unsetenv("LANGUAGE");
    ::unsetenv("LANG");
    // Two-letter and three-letter codes match, as do both three-letter forms of one language (ger
    // and deu), and a region is ignored. Codes outside the table still match themselves in any
    // case, but two empty codes do not match.
    EXPECT_TRUE(same_language("en", "eng"));
    EXPECT_TRUE(same_language("fre", "fr-CA"));
    EXPECT_TRUE(same_language("ger", "deu"));
    EXPECT_TRUE(same_language("xx", "XX"));
    EXPECT_FALSE(same_language("en", "fr"));
    EXPECT_FALSE(same_language("", ""));
}

TEST(SubtitleFiles, FoundBesideTheMediaAndPickedByLanguage) {
    TempDir dir;
    const std::string media = dir.write("movie.mkv", "x");
    for (const char* name :
         {"movie.srt", "movie.fr.srt", "movie.eng.vtt", "movie.de.ass", "movie.FR.txt",
          "movie.director cut.srt", "movie2.srt", "other.en.srt", "movie.pt-BR.srt"}) {
        (void)dir.write(name, "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    }
    // A link beside the media is not taken, whatever it points at.
    ASSERT_EQ(
        ::symlink((dir.path() + "/movie.fr.srt").c_str(), (dir.path() + "/movie.es.srt").c_str()),
        0);
    // A folder with a fitting name must not be listed as a subtitle file.
    ASSERT_EQ(::mkdir((dir.path() + "/movie.it.srt").c_str(), 0700), 0);
    auto found = find_external_subtitles(media);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : found) {
        got.emplace_back(f.path.substr(dir.path().size() + 1), f.language);
    }
    // The result is ordered by path, and the language is lower-cased while the path keeps its
    // spelling (pt-BR gives pt-br). Neither movie2.srt, which merely starts alike, nor "director
    // cut", which is no language, comes back.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"movie.de.ass", "de"},       {"movie.eng.vtt", "eng"}, {"movie.fr.srt", "fr"},
        {"movie.pt-BR.srt", "pt-br"}, {"movie.srt", ""},
    };
    EXPECT_EQ(got, want);

    struct Case {
        std::vector<std::string> languages;
        std::string want;
    };
    // The wanted languages are tried in turn: with ja and deu, nothing fits ja, so deu finds the
    // file marked de. When none fits, or none is given, the file without a language is taken.
    for (const Case& c : {Case{{"en", "fr"}, "movie.eng.vtt"}, Case{{"fra"}, "movie.fr.srt"},
                          Case{{"ja", "deu"}, "movie.de.ass"}, Case{{"pt"}, "movie.pt-BR.srt"},
                          Case{{"ja"}, "movie.srt"}, Case{{}, "movie.srt"}}) {
        auto pick = pick_external_subtitles(found, c.languages);
        ASSERT_TRUE(pick.has_value());
        EXPECT_EQ(pick->path, dir.path() + "/" + c.want);
    }
    EXPECT_FALSE(pick_external_subtitles({}, {"en"}).has_value());
    // Only other languages and no plain file: the first one still shows something.
    auto only = pick_external_subtitles({{"/m.fr.srt", "fr"}, {"/m.de.srt", "de"}}, {"ja"});
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(only->path, "/m.fr.srt");
}

TEST(SubtitleTracks, ARealMkvWithTwoTextTracks) {
    TempDir dir;
    // The second cue starts at six minutes so that the five-minute extraction below has something
    // to leave out.
    const std::string eng = dir.write("eng.srt",
                                      "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n"
                                      "2\n00:06:00,000 --> 00:06:01,000\nMuch later\n");
    const std::string fra =
        dir.write("fra.srt", "1\n00:00:01,000 --> 00:00:02,000\nBonjour à tous\n");
    // The blank and the dash in the name must reach the tools as part of one argument.
    const std::string media = dir.path() + "/film -x.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_text_tracks(media, 2, eng, "eng", fra, "fra"));
    auto tracks = probe_subtitle_tracks(media);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message();
    ASSERT_EQ(tracks->size(), 2u);
    // number counts subtitle tracks alone, while stream_index counts all streams of the file, so
    // track 0 is stream 1 here.
    EXPECT_EQ((*tracks)[0].number, 0);
    EXPECT_EQ((*tracks)[0].stream_index, 1);
    EXPECT_EQ((*tracks)[0].codec, "subrip");
    EXPECT_EQ((*tracks)[0].language, "eng");
    EXPECT_EQ((*tracks)[1].language, "fra");
    EXPECT_EQ((*tracks)[1].kind(), "text");

    struct Pick {
        std::string selector;
        int want;  // -1: none
    };
    // A selector is either a track number or a language, and "fr" finds the track tagged "fra". A
    // number out of range, a negative one and an absent language all give the same error.
    for (const Pick& p : {Pick{"0", 0}, Pick{"1", 1}, Pick{"fra", 1}, Pick{"fr", 1}, Pick{"en", 0},
                          Pick{"2", -1}, Pick{"-1", -1}, Pick{"de", -1}}) {
        auto t = select_track(*tracks, p.selector, media);
        if (p.want < 0) {
            ASSERT_FALSE(t.has_value()) << p.selector;
            EXPECT_EQ(t.error().message(), "no subtitle track " + p.selector + " in " + media);
        } else {
            ASSERT_TRUE(t.has_value()) << p.selector;
            EXPECT_EQ(t->number, p.want);
        }
    }
    // No track is German, so the search moves on to the second preference.
    EXPECT_EQ(preferred_track(*tracks, {"de", "fr"})->number, 1);
    EXPECT_FALSE(preferred_track(*tracks, {"de"}).has_value());

    auto french = extract_text_track(media, (*tracks)[1]);
    ASSERT_TRUE(french.has_value()) << french.error().message();
    // The extracted text ends its last cue with a blank line, though the source file had none.
    EXPECT_EQ(*french, "1\n00:00:01,000 --> 00:00:02,000\nBonjour à tous\n\n");
    // The first minutes alone: the cue at six minutes waits for the full pass.
    auto start = extract_text_track(media, (*tracks)[0], std::chrono::minutes(5));
    ASSERT_TRUE(start.has_value()) << start.error().message();
    EXPECT_EQ(*start, "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n");
    auto whole = extract_text_track(media, (*tracks)[0]);
    ASSERT_TRUE(whole.has_value());
    EXPECT_NE(whole->find("00:06:00,000 --> 00:06:01,000\nMuch later"), std::string::npos)
        << *whole;

    // Built by hand, as kind() needs only the codec name. The error text uses number, 3, and not
    // stream_index, 4.
    EmbeddedTrack picture{.number = 3, .stream_index = 4, .codec = "hdmv_pgs_subtitle"};
    EXPECT_EQ(picture.kind(), "picture");
    EXPECT_EQ(extract_text_track(media, picture).error().message(),
              "subtitle track 3 is a picture track");
    // A file that is no media gives an error, not an empty list of tracks.
    EXPECT_TRUE(probe_subtitle_tracks(dir.write("none.mkv", "not a film")).has_value() == false);
}

TEST(SubtitleTracks, APictureTrackIsToldApartAndNotMadeText) {
    TempDir dir;
    const std::string media = dir.path() + "/dvb.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_picture_track(media, 2, "deu"));
    auto tracks = probe_subtitle_tracks(media);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message();
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ((*tracks)[0].codec, "dvb_subtitle");
    EXPECT_EQ((*tracks)[0].language, "deu");
    EXPECT_EQ((*tracks)[0].kind(), "picture");
    // The language fits, deu for de, but automatic choice skips pictures. An explicit selector
    // still returns the track, so a caller can hold one that extract_text_track then refuses.
    EXPECT_FALSE(preferred_track(*tracks, {"de"}).has_value()) << "only text tracks are preferred";
    EXPECT_EQ(select_track(*tracks, "ger", media)->stream_index, 1);
    EXPECT_EQ(extract_text_track(media, (*tracks)[0]).error().message(),
              "subtitle track 0 is a picture track");
}

}  // namespace
}  // namespace velza::utils
