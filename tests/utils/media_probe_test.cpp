// The streams of a file as ffprobe reads them (its flat output parsed, and real clips made for
// the run), the key frame a copied video restarts on, and the hardware encoder probe against a
// stand-in ffmpeg and a stand-in /dev/dri.

#include "utils/media_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "utils/hardware_encoder.h"

namespace velza::utils {
namespace {

using velza::testing::ClipKind;
using velza::testing::TempDir;

// PATH set for the scope of the value.
class SearchPath {
  public:
    // Copies the old value before calling setenv, since the text getenv points at may be gone once
    // the variable changes. PATH belongs to the whole process, so until this object goes out of
    // scope, programs looked up by name are sought only in the given folders.
    explicit SearchPath(const std::string& path) {
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", path.c_str(), 1);
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
    // tests find the real tools again.
    ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

TEST(MediaProbe, ReadsTheFlatOutput) {
    // Stream 0 is of type video but flagged attached_pic, and two audio streams follow the real
    // video. A parser that took the first video entry would answer mjpeg, and one that let later
    // audio overwrite earlier would answer aac.
    const std::string flat =
        "streams.stream.0.codec_name=\"mjpeg\"\n"
        "streams.stream.0.codec_type=\"video\"\n"
        "streams.stream.0.disposition.attached_pic=1\n"
        "streams.stream.1.codec_name=\"h264\"\n"
        "streams.stream.1.profile=\"High\"\n"
        "streams.stream.1.codec_type=\"video\"\n"
        "streams.stream.1.width=1920\n"
        "streams.stream.1.height=1080\n"
        "streams.stream.1.pix_fmt=\"yuv420p\"\n"
        "streams.stream.1.level=41\n"
        "streams.stream.1.avg_frame_rate=\"30000/1001\"\n"
        "streams.stream.1.disposition.attached_pic=0\n"
        "streams.stream.2.codec_name=\"dts\"\n"
        "streams.stream.2.profile=\"DTS-HD MA\"\n"
        "streams.stream.2.codec_type=\"audio\"\n"
        "streams.stream.2.sample_rate=\"48000\"\n"
        "streams.stream.2.channels=6\n"
        "streams.stream.3.codec_name=\"aac\"\n"
        "streams.stream.3.codec_type=\"audio\"\n"
        "streams.stream.4.codec_name=\"subrip\"\n"
        "streams.stream.4.codec_type=\"subtitle\"\n"
        "format.format_name=\"matroska,webm\"\n"
        "format.duration=\"5423.250000\"\n";
    auto m = parse_probe_output(flat);
    EXPECT_EQ(m.container, "matroska,webm");
    ASSERT_TRUE(m.duration);
    // 5423.25 has an exact binary form, so it can be compared as equal. The frame rate below is a
    // quotient, 30000/1001 = 29.97003, and needs a tolerance.
    EXPECT_DOUBLE_EQ(*m.duration, 5423.25);
    ASSERT_TRUE(m.video) << "the cover picture is no video";
    EXPECT_EQ(m.video->codec, "h264");
    EXPECT_EQ(m.video->profile, "High");
    EXPECT_EQ(m.video->level, 41);
    EXPECT_EQ(m.video->width, 1920);
    EXPECT_EQ(m.video->pixel_format, "yuv420p");
    EXPECT_NEAR(m.video->frame_rate, 29.97, 0.01);
    ASSERT_TRUE(m.audio) << "the first audio stream";
    EXPECT_EQ(m.audio->codec, "dts");
    EXPECT_EQ(m.audio->profile, "DTS-HD MA");
    EXPECT_EQ(m.audio->channels, 6);
    // The sample rate is quoted in the text and the channel count is not; both must arrive as
    // numbers.
    EXPECT_EQ(m.audio->sample_rate, 48000);

    // What ffprobe leaves out or cannot tell.
    auto bare = parse_probe_output(
        "streams.stream.0.codec_name=\"flac\"\nstreams.stream.0.codec_type=\"audio\"\n"
        "streams.stream.0.profile=\"unknown\"\nstreams.stream.0.level=-99\n"
        "format.duration=\"N/A\"\nnot a line\n=\nstreams.stream.x.codec_name=\"h264\"\n");
    // The lines with no usable key or stream number ("not a line", a lone "=", index "x") are
    // passed over without spoiling the audio stream parsed before them.
    EXPECT_FALSE(bare.video);
    ASSERT_TRUE(bare.audio);
    // Placeholders do not reach the caller: the profile "unknown" becomes empty, level -99 becomes
    // 0, and a duration of "N/A" leaves the optional unset.
    EXPECT_EQ(bare.audio->profile, "");
    EXPECT_EQ(bare.audio->level, 0);
    EXPECT_FALSE(bare.duration);
}

TEST(MediaProbe, ReadsTheStreamsOfRealClips) {
    struct Case {
        const char* name;
        ClipKind kind;
        std::string video, video_profile, audio;
        int channels;
    };
    // The expected names are spelled as ffprobe prints them. The last row has sound only, so both
    // of its video fields are empty.
    const Case cases[] = {
        {"h264-aac.mkv", ClipKind::H264Aac, "h264", "Constrained Baseline", "aac", 1},
        {"h264-dts.mkv", ClipKind::H264Dts, "h264", "Constrained Baseline", "dts", 6},
        {"h264-444.mp4", ClipKind::H264High444, "h264", "High 4:4:4 Predictive", "aac", 1},
        {"hevc-aac.mp4", ClipKind::HevcAac, "hevc", "Main", "aac", 1},
        {"vp9-opus.webm", ClipKind::Vp9Opus, "vp9", "Profile 0", "opus", 1},
        {"tone.flac", ClipKind::Flac, "", "", "flac", 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        ASSERT_TRUE(velza::testing::make_coded_clip(path, c.kind, 2));
        auto m = probe_media(path);
        ASSERT_TRUE(m) << m.error().message();
        // A clip without video is compared as an empty string, which lets the flac row share these
        // checks without dereferencing an unset optional.
        EXPECT_EQ(m->video ? m->video->codec : "", c.video);
        EXPECT_EQ(m->video ? m->video->profile : "", c.video_profile);
        ASSERT_TRUE(m->audio);
        EXPECT_EQ(m->audio->codec, c.audio);
        EXPECT_EQ(m->audio->channels, c.channels);
        ASSERT_TRUE(m->duration);
        // Coded streams end on whole frames, so a clip made to last two seconds may come out
        // slightly longer or shorter.
        EXPECT_NEAR(*m->duration, 2.0, 0.2);
    }
}

// Each failure names the file and the step, and ffprobe's own reason.
TEST(MediaProbe, FailuresNameTheFileAndTheStep) {
    TempDir dir;
    // The name ends in .mkv although the content is plain text, so the failure has to come from
    // what is inside the file.
    const std::string text = dir.write("notes.mkv", "not a video at all, only words\n");
    auto garbage = probe_media(text);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(),
              "reading the streams of " + text + ": Invalid data found when processing input");
    auto missing = probe_media(dir.path() + "/gone.mkv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "reading the streams of " + dir.path() + "/gone.mkv: No such file or directory");
    // With an empty folder as PATH the lookup itself fails, and the message carries that reason
    // instead of one from ffprobe. This comes last because the two probes above need the real
    // program. PATH is restored before the folder is removed, as locals are destroyed in reverse
    // order.
    TempDir empty;
    SearchPath path(empty.path());
    auto no_ffprobe = probe_media(text);
    ASSERT_FALSE(no_ffprobe);
    EXPECT_EQ(no_ffprobe.error().message(),
              "reading the streams of " + text +
                  ": exec: \"ffprobe\": executable file not found in $PATH");
}

TEST(MediaProbe, KeyFrameAtOrBeforeATarget) {
    TempDir dir;
    const std::string clip = dir.path() + "/gop2.mkv";
    ASSERT_TRUE(velza::testing::make_coded_clip(clip, ClipKind::H264Aac, 10));
    struct Case {
        double target;
        std::optional<double> key;
    };
    // The clip has a key frame every two seconds, and the answer is the last one not after the
    // target: for 5.5 the candidates are 0, 2 and 4, so 4 is returned. A target that falls exactly
    // on a key frame, as 2 does, gives that frame and not the one before.
    const Case cases[] = {{0, 0.0}, {1.9, 0.0}, {2, 2.0}, {5.5, 4.0}, {9.9, 8.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = key_frame_before(clip, c.target);
        ASSERT_EQ(got.has_value(), c.key.has_value());
        if (got) {
            // The tolerance is far below the two seconds between key frames, so a neighbouring key
            // frame cannot pass.
            EXPECT_NEAR(*got, *c.key, 0.05);
        }
    }
    const std::string flac = dir.path() + "/tone.flac";
    ASSERT_TRUE(velza::testing::make_coded_clip(flac, ClipKind::Flac, 3));
    EXPECT_FALSE(key_frame_before(flac, 2)) << "no video, no key frame";
}

TEST(MediaProbe, RunBoundedEndsWhatOverstaysAndKeepsBothOutputs) {
    TempDir bin;
    // The script writes to both outputs and then overstays. With exec the shell becomes the sleep,
    // so killing that one process leaves no child holding the pipes open. The path /bin/sleep is
    // absolute because PATH will hold only the temporary folder.
    const std::string script = bin.write(
        "talker", "#!/bin/sh\necho out; echo 'first\nthe reason' >&2; exec /bin/sleep 30\n");
    // A script can be started by name only with its execute bit set.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    SearchPath path(bin.path());
    const auto t0 = std::chrono::steady_clock::now();
    auto run = run_bounded("talker", {}, std::chrono::milliseconds(300));
    ASSERT_TRUE(run) << run.error().message();
    // Ten seconds leaves room for a slow machine yet stays well under the 30 seconds of sleep, so
    // passing shows that the run was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(run->timed_out);
    // What was written before the kill is kept. The error output has two lines, and last_line
    // picks the second.
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(last_line(run->err), "the reason");
    // 128 plus the signal number is the shell's convention; signal 9 is SIGKILL, so the status is
    // 137.
    EXPECT_EQ(run->status, 128 + 9) << "killed and reaped";
    auto none = run_bounded("no-such-program", {}, std::chrono::milliseconds(300));
    // A program that cannot be started is an error, while one that ran out of time is a value with
    // timed_out set; callers have to check both.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "exec: \"no-such-program\": executable file not found in $PATH");
}

// The callers of run_for_output show and compare its error texts as they are: each way a run
// ends, from one stand-in program.
TEST(MediaProbe, RunForOutputSaysHowARunEnded) {
    TempDir bin;
    // The first argument chooses the ending, so one script serves all rows but the last, which
    // names a program that does not exist.
    const std::string script = bin.write("helper",
                                         "#!/bin/sh\n"
                                         "case \"$1\" in\n"
                                         "ok) echo fine; echo noise >&2 ;;\n"
                                         "fail) echo why >&2; exit 3 ;;\n"
                                         "long) echo 0123456789abcdef ;;\n"
                                         "*) exec /bin/sleep 30 ;;\n"
                                         "esac\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    SearchPath path(bin.path());
    // Already true before the run starts. It is declared ahead of the table because the rows hold
    // its address.
    std::atomic<bool> yes{true};
    struct Case {
        std::vector<std::string> args;
        const std::atomic<bool>* cancelled;
        const char* error;  // nullptr: "fine\n" comes back
    };
    // The limit is 10 bytes: "fine" with its newline takes 5, while the "long" answer takes 17.
    // The noise on the error output is not part of the result. The 300 ms bound is reported as 1
    // s. The two sleep rows differ only in the flag, so it alone turns the timeout into
    // "cancelled".
    const Case cases[] = {
        {{"helper", "ok"}, nullptr, nullptr},
        {{"helper", "fail"}, nullptr, "exit status 3"},
        {{"helper", "long"}, nullptr, "more than 10 bytes of output"},
        {{"helper", "sleep"}, nullptr, "timed out after 1 s"},
        {{"helper", "sleep"}, &yes, "cancelled"},
        {{"no-such-program"},
         nullptr,
         "exec: \"no-such-program\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto out = run_for_output(c.args, std::chrono::milliseconds(300), 10, c.cancelled);
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_EQ(*out, "fine\n");
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message(), c.error);
        }
    }
}

// No machine here has a VAAPI device: a stand-in /dev/dri and a stand-in ffmpeg show each way
// the probe goes. The stand-in lists h264_vaapi or not, and its test encode succeeds or fails.
TEST(HardwareEncoderProbe, UsedOnlyWhereItExistsAndWorks) {
    // Only the third row expects a note: a missing node or an encoder that is not listed quietly
    // means software, whereas a device that looks usable and then fails is worth telling.
    struct Case {
        const char* name;
        bool node;           // a renderD128 under the folder
        bool listed;         // ffmpeg -encoders names h264_vaapi
        bool encodes;        // the one-frame encode succeeds
        std::string device;  // "" or the node
        bool note;
    };
    const Case cases[] = {
        {"no render node", false, true, true, "", false},
        {"ffmpeg without h264_vaapi", true, false, true, "", false},
        {"the test encode fails: software, with a note", true, true, false, "", true},
        {"everything there and working", true, true, true, "renderD128", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // card0 is written in each row, so the folder is not empty even without a render node, and
        // the first row shows that card0 is not taken in its place.
        TempDir dri;
        if (c.node) {
            (void)dri.write("renderD128", "");
        }
        (void)dri.write("card0", "");
        TempDir bin;
        const std::string list = c.listed ? " V....D h264_vaapi           H.264/AVC (VAAPI)"
                                          : " V....D libx264              libx264 H.264";
        // The shell matches all arguments joined into one string and takes the first pattern that
        // fits, so the query with -encoders gets the list and the test encode reaches the second
        // branch.
        const std::string script = bin.write(
            "ffmpeg", "#!/bin/sh\ncase \"$*\" in\n*-encoders*) echo 'Encoders:'; echo '" + list +
                          "';;\n*h264_vaapi*) " +
                          (c.encodes ? std::string("exit 0")
                                     : std::string("echo 'Failed to initialise VAAPI "
                                                   "connection: -1 (unknown libva error).' >&2; "
                                                   "exit 1")) +
                          ";;\nesac\n");
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        SearchPath path(bin.path());
        auto found = probe_hardware_encoder(dri.path());
        EXPECT_EQ(found.device, c.device.empty() ? "" : dri.path() + "/" + c.device);
        EXPECT_EQ(!found.note.empty(), c.note) << found.note;
        // The note names the node and quotes the reason ffmpeg printed, so the whole text is
        // compared.
        if (c.note) {
            EXPECT_EQ(found.note, "hardware encoder h264_vaapi on " + dri.path() +
                                      "/renderD128 failed its test (Failed to initialise VAAPI "
                                      "connection: -1 (unknown libva error).); encoding in "
                                      "software");
        }
    }
    // A folder that does not exist counts as having no device.
    EXPECT_EQ(probe_hardware_encoder("/nonexistent-dri").device, "");
}

}  // namespace
}  // namespace velza::utils
