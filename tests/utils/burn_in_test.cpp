// Subtitles drawn into the transcoded video by the real ffmpeg: the frames at a cue's time differ
// from the same frames without burn-in in the subtitle area and nowhere else, also in a stream
// started past the film's start (a seek), where the cue must come at its own time.

#include "utils/burn_in.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "tests/support/http_fixture.h"
#include "tests/support/subtitle_files.h"
#include "tests/support/tmux_screen.h"
#include "utils/transcoding.h"

namespace velza::utils {
namespace {

using namespace std::chrono_literals;
using velza::testing::shell;
using velza::testing::shell_quote;
using velza::testing::TempDir;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 25;

// What the transcoder writes for the clip started `start` into it, kept in a file.
bool transcode_to(const std::string& clip, const std::string& out, std::chrono::seconds start,
                  const std::optional<BurnIn>& burn) {
    Transcoder transcoder;
    if (burn) {
        transcoder.set_burn_in(*burn);
    }
    auto run = start_transcode(
        TranscodeInput{.value = clip, .start = start, .format = TranscodeFormat::MpegTs},
        transcoder);
    if (!run) {
        ADD_FAILURE() << run.error().message();
        return false;
    }
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
        return false;
    }
    char buf[64 * 1024];
    for (;;) {
        auto n = (*run)->read(buf, sizeof buf);
        if (!n || *n == 0) {
            break;
        }
        std::fwrite(buf, 1, *n, f);
    }
    std::fclose(f);
    return (*run)->finish().has_value();
}

std::string frame(const std::string& stream, int n) {
    return velza::testing::grey_frame(stream, n);
}

double difference(const std::string& a, const std::string& b, int from, int to) {
    return velza::testing::row_difference(a, b, kWidth, from, to);
}

TEST(BurnIn, TheCueIsDrawnAtItsTimeInTheSubtitleAreaAlone) {
    TempDir dir;
    // One flat grey: whatever differs between two encodings of it is the text.
    const std::string clip = dir.path() + "/grey.mp4";
    auto made = shell(
        "ffmpeg -v error -nostdin -y -f lavfi -i color=c=0x404040:size=" + std::to_string(kWidth) +
        "x" + std::to_string(kHeight) + ":rate=" + std::to_string(kRate) +
        ":duration=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + shell_quote(clip) +
        " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string srt = dir.write("cue.srt", "1\n00:00:02,000 --> 00:00:03,500\nBURNED IN\n");
    ASSERT_TRUE(filter_safe_path(srt)) << srt << ": set TMPDIR to a plain path";
    const BurnIn burn{.subtitles_file = srt};

    // The three streams at once: ffmpeg runs them in real time.
    const std::string plain = dir.path() + "/plain.ts";
    const std::string burned = dir.path() + "/burned.ts";
    const std::string seeked = dir.path() + "/seeked.ts";
    auto a = std::async(std::launch::async, [&] { return transcode_to(clip, plain, 0s, {}); });
    auto b = std::async(std::launch::async, [&] { return transcode_to(clip, burned, 0s, burn); });
    auto c = std::async(std::launch::async, [&] { return transcode_to(clip, seeked, 1s, burn); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    ASSERT_TRUE(c.get());

    const int at_cue = 2 * kRate + kRate / 2;  // 2.5 s into the film
    const int before = kRate + kRate / 2;      // 1.5 s: no cue yet
    const std::string reference = frame(plain, at_cue);
    const int subtitle_rows = kHeight * 3 / 4;
    struct Case {
        std::string name;
        std::string stream;
        int n;
        std::string against;
        bool text;
    };
    const Case cases[] = {
        {"at the cue", burned, at_cue, reference, true},
        {"before the cue", burned, before, frame(plain, before), false},
        // Started 1 s in: the film's 2.5 s is the stream's 1.5 s, and its 1.5 s the stream's 0.5.
        {"at the cue after a seek", seeked, at_cue - kRate, reference, true},
        {"before the cue after a seek", seeked, before - kRate, frame(plain, before), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string got = frame(k.stream, k.n);
        const double above = difference(got, k.against, 0, subtitle_rows);
        const double below = difference(got, k.against, subtitle_rows, kHeight);
        // Two encodings of the same grey differ by a level here and there at most.
        EXPECT_LT(above, 1.5);
        if (k.text) {
            EXPECT_GT(below, 6.0);
        } else {
            EXPECT_LT(below, 1.5);
        }
    }
}

TEST(BurnIn, APictureTrackIsLaidOverItsOwnAreaAlsoAfterASeek) {
    TempDir dir;
    // Its block covers the top left of the page (720x576, drawn at the film's 320x240) from 1 s
    // to 3 s: the first rows of the picture.
    const std::string film = dir.path() + "/dvb.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_picture_track(film, 4, "eng"));
    const BurnIn burn{.picture_stream = 1};
    const std::string plain = dir.path() + "/plain.ts";
    const std::string burned = dir.path() + "/burned.ts";
    const std::string seeked = dir.path() + "/seeked.ts";
    auto a = std::async(std::launch::async, [&] { return transcode_to(film, plain, 0s, {}); });
    auto b = std::async(std::launch::async, [&] { return transcode_to(film, burned, 0s, burn); });
    auto c = std::async(std::launch::async, [&] { return transcode_to(film, seeked, 1s, burn); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    ASSERT_TRUE(c.get());
    const int shown = 2 * kRate;   // 2 s
    const int before = kRate / 2;  // 0.5 s
    const int block_rows = 6;
    struct Case {
        std::string name;
        std::string stream;
        int n;
        int reference;
        bool block;
    };
    const Case cases[] = {
        {"shown", burned, shown, shown, true},
        {"not yet", burned, before, before, false},
        {"shown after a seek", seeked, shown - kRate, shown, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string got = frame(k.stream, k.n);
        const std::string ref = frame(plain, k.reference);
        EXPECT_LT(difference(got, ref, block_rows + 2, kHeight), 1.5);
        if (k.block) {
            EXPECT_GT(difference(got, ref, 0, block_rows), 6.0);
        } else {
            EXPECT_LT(difference(got, ref, 0, block_rows), 1.5);
        }
    }
}

TEST(BurnIn, TheCommandDrawsTextOrOverlaysAPictureTrack) {
    std::vector<std::string> args = transcode_args("in.mkv", 0s, TranscodeFormat::MpegTs);
    add_burn_in(args, BurnIn{.subtitles_file = "/tmp/velza-subs-x/burn.srt"}, 0s);
    auto vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_EQ(*(vf + 1), "subtitles=filename=/tmp/velza-subs-x/burn.srt,format=yuv420p");
    EXPECT_EQ(std::count(args.begin(), args.end(), "-vf"), 1);

    args = transcode_args("in.mkv", 90s, TranscodeFormat::Flv);
    add_burn_in(args, BurnIn{.subtitles_file = "/tmp/b.srt"}, 90s);
    vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_EQ(*(vf + 1),
              "setpts=PTS+90/TB,subtitles=filename=/tmp/b.srt,setpts=PTS-90/TB,format=yuv420p");

    args = transcode_args("in.mkv", 0s, TranscodeFormat::MpegTs);
    add_burn_in(args, BurnIn{.picture_stream = 3}, 0s);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-vf"), args.end());
    auto fc = std::find(args.begin(), args.end(), "-filter_complex");
    ASSERT_NE(fc, args.end());
    EXPECT_EQ(*(fc + 1),
              "[0:3][0:v:0]scale2ref[sub][vid];[vid][sub]overlay=eof_action=pass,format=yuv420p"
              "[out]");
    EXPECT_EQ(std::vector<std::string>(fc + 2, fc + 6),
              (std::vector<std::string>{"-map", "[out]", "-map", "0:a:0?"}));
    EXPECT_EQ(args.back(), "pipe:1");

    EXPECT_TRUE(filter_safe_path("/tmp/velza-subs-Ab12/burn.srt"));
    for (const char* bad : {"", "/tmp/a b.srt", "/tmp/a:b.srt", "/tmp/a'b", "/tmp/a,b", "/a[b]"}) {
        EXPECT_FALSE(filter_safe_path(bad)) << bad;
    }
}

}  // namespace
}  // namespace velza::utils
