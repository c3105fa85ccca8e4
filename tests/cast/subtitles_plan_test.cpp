// A cast's subtitles made ready before the renderer hears of them: a long track taken out in two
// passes, a picture track drawn in, burned-in text in a private file that goes with the cast, and
// found files that cannot be used.

#include "cast/subtitles_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/http_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/subtitle_files.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using velza::testing::TempDir;

// Each test writes the files it needs into a temporary directory, builds a CastRequest with
// request_for and hands it to plan_subtitles with the media path and a flag that is false for an
// audio file. The plan that comes back is checked as the cast would use it: the name to announce,
// the notes for the user, and either a feed that serves text or a burn_in that is drawn into the
// video. The feed is live, so calling current() again can show text that was not there when the
// plan was made.
CastRequest request_for(const std::string& subtitles, SubtitlesChoice choice) {
    return CastRequest{.media = LocalFile{},
                       .subtitles = subtitles,
                       .transcode = false,
                       .renderer = {},
                       .subtitles_choice = std::move(choice)};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(SubtitlesPlan, ALongTrackComesInTwoPasses) {
    TempDir dir;
    // The cues start at half a second and at seven minutes, so the second lies well past the part
    // that the first pass has to deliver.
    const std::string eng = dir.write("eng.src",
                                      "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n"
                                      "2\n00:07:00,000 --> 00:07:01,000\nMuch later\n");
    const std::string fra = dir.write("fra.src", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
    const std::string media = dir.path() + "/film.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_text_tracks(media, 2, eng, "eng", fra, "fra"));
    // The request says "en" while the tracks are tagged "eng" and "fra", so this also covers
    // matching a two-letter code to a three-letter tag. Tracks count from 0, hence ".track0.srt"
    // on the end of the media path.
    auto plan = plan_subtitles(request_for("", {.track = "en"}), media, true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->name, media + ".track0.srt");
    EXPECT_EQ(plan->notes,
              (std::vector<std::string>{"subtitles: track 0 (subrip, eng) of " + media}));
    ASSERT_TRUE(plan->feed);
    // The first minutes at once; the cue past them once the whole track is out.
    const auto first = plan->feed->current().srt;
    // No waiting here: the first pass must have produced text by the time plan_subtitles returns.
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("Hello"), std::string::npos);
    // The second pass ends in its own time, so this polls for up to 30 seconds. It asks the feed
    // anew on each try because `first` keeps the text as it was after the first pass.
    EXPECT_TRUE(velza::reliability::eventually(
        [&] { return plan->feed->current().srt->find("Much later") != std::string::npos; }, 30s));
}

TEST(SubtitlesPlan, BurnedInTextLivesInAPrivateFileForTheCastsLength) {
    TempDir dir;
    const std::string subs =
        dir.write("movie.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nDrawn in\n");
    // Declared outside the block so that the path outlives the plan and can still be checked once
    // the plan is destroyed.
    std::string file;
    {
        auto plan = plan_subtitles(request_for(subs, {.named = true, .burn_in = true}),
                                   dir.path() + "/movie.mp4", true);
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        EXPECT_EQ(plan->name, "") << "drawn in: nothing announced apart";
        ASSERT_TRUE(plan->burn_in.has_value());
        file = plan->burn_in->subtitles_file;
        EXPECT_TRUE(exists(file));
        struct stat st {};
        // Cutting the path at its last slash gives the directory. The mask 0777 drops the file
        // type bits from st_mode, leaving the permissions: 0700 is the owner alone.
        ASSERT_EQ(::stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else reads what a cast keeps";
        EXPECT_EQ(plan->notes,
                  (std::vector<std::string>{"subtitles: " + subs + ", drawn into the video"}));
        // Both the new plan and the moved-from one are destroyed at the closing brace, so only a
        // move that hands over ownership keeps the files until then and removes them after.
        auto moved = std::move(*plan);
        EXPECT_TRUE(exists(file)) << "moving the plan keeps its files";
    }
    EXPECT_FALSE(exists(file)) << "the end of the cast removes them";
    EXPECT_FALSE(exists(file.substr(0, file.rfind('/'))));

    // Not a video: nothing to draw into, the file is served instead.
    auto audio = plan_subtitles(request_for(subs, {.named = true, .burn_in = true}),
                                dir.path() + "/song.mp3", false);
    ASSERT_TRUE(audio.has_value());
    EXPECT_FALSE(audio->burn_in.has_value());
    // The source is movie.vtt but the announced name ends in .srt, so the extension follows what
    // is served, not what was read.
    EXPECT_EQ(audio->name, dir.path() + "/movie.srt");
}

TEST(SubtitlesPlan, APictureTrackIsDrawnIn) {
    TempDir dir;
    const std::string media = dir.path() + "/dvb.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_picture_track(media, 2, "eng"));
    auto plan = plan_subtitles(request_for("", {.track = "0"}), media, true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_TRUE(plan->burn_in.has_value());
    // The track asked for is 0 while the stream to draw is 1. The two numbers count different
    // things and cannot be exchanged.
    EXPECT_EQ(plan->burn_in->picture_stream, 1);
    EXPECT_EQ(plan->name, "");
    EXPECT_EQ(plan->notes,
              (std::vector<std::string>{"subtitles: track 0 (dvb_subtitle, eng) of " + media +
                                        ", a picture track: drawn into "
                                        "the video"}));
}

TEST(SubtitlesPlan, FoundFilesThatCannotBeUsedAreToldAndLeftOut) {
    TempDir dir;
    const std::string media = dir.write("movie.mp4", "x");
    (void)dir.write("movie.fr.srt", "no cue here\n");
    (void)dir.write("movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nfine\n");
    // The request points at movie.srt, which is good, but the language "fr" makes movie.fr.srt the
    // choice. The plan still succeeds: a found file that fails costs the subtitles, not the cast.
    auto plan = plan_subtitles(
        request_for(dir.path() + "/movie.srt", {.find = true, .languages = {"fr"}}), media, true);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->name, "") << "the chosen one failed: none, not another";
    EXPECT_EQ(plan->notes, (std::vector<std::string>{"subtitles error: " + dir.path() +
                                                     "/movie.fr.srt: no subtitle cue"}));
    // Nothing beside the media yet: the usual name is announced, served once it appears.
    TempDir empty;
    auto later = plan_subtitles(request_for(empty.path() + "/clip.srt", {.find = true}),
                                empty.write("clip.mp4", "x"), true);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->name, empty.path() + "/clip.srt");
    // The feed exists before the file does and simply holds no text. The next call to current()
    // after the write must find it, with no new plan.
    EXPECT_FALSE(later->feed->current().srt);
    (void)empty.write("clip.srt", "1\n00:00:01,000 --> 00:00:02,000\nlate\n");
    ASSERT_TRUE(later->feed->current().srt);
    // To be drawn in, they must be there at the start: nothing is drawn, and that is said.
    TempDir bare;
    auto drawn =
        plan_subtitles(request_for(bare.path() + "/clip.srt", {.find = true, .burn_in = true}),
                       bare.write("clip.mp4", "x"), true);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_FALSE(drawn->burn_in.has_value());
    // Unlike the case above, no name is announced for a file that might appear later.
    EXPECT_EQ(drawn->name, "");
    EXPECT_EQ(drawn->notes,
              (std::vector<std::string>{"subtitles: none found to draw into the video"}));
}

}  // namespace
}  // namespace velza::cast
