// Live transcoding with the real ffmpeg on a clip generated for the run: the command line, the
// FLV and MPEG-TS answers, the previous transcoder ended by the next request and by the stop, and
// the answer when ffmpeg cannot be found.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "httphandlers/media_server.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_clip.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_cast.h"
#include "tests/support/tmux_screen.h"
#include "utils/transcoding.h"

namespace velza::httphandlers {
namespace {

using namespace std::chrono_literals;
using velza::testing::RawConn;

// The clip is encoded once and shared by the tests of this fixture, which only read it. Each test
// makes its own server, so what one request leaves behind, such as the last pid, never reaches the
// next test.
class TranscodingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new velza::testing::TempDir;
        // A name with blanks that starts with "-": it must reach ffmpeg as one argument and
        // never be taken for an option.
        clip_ = dir_->path() + "/-a clip with blanks.mp4";
        auto ffmpeg = find_executable("ffmpeg");
        ASSERT_TRUE(ffmpeg) << "ffmpeg is needed for these tests";
        // The arguments go over as a list, with no shell in between. The index at the front of the
        // file (+faststart) matters later: when the clip is fed through a pipe, ffmpeg cannot seek
        // to an index at the end.
        auto child =
            ChildProcess::spawn(*ffmpeg, {"ffmpeg",     "-y",
                                          "-f",         "lavfi",
                                          "-i",         "testsrc=duration=3:size=320x240:rate=25",
                                          "-f",         "lavfi",
                                          "-i",         "sine=frequency=440:duration=3",
                                          "-c:v",       "libx264",
                                          "-preset",    "ultrafast",
                                          "-c:a",       "aac",
                                          "-shortest",  "-movflags",
                                          "+faststart", "file:" + clip_},
                                std::nullopt, std::nullopt);
        ASSERT_TRUE(child);
        // The clip is complete only once ffmpeg has exited, so the tests must not start before
        // this returns 0.
        ASSERT_EQ((*child)->wait(), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static velza::testing::TempDir* dir_;
    static std::string clip_;
};

velza::testing::TempDir* TranscodingTest::dir_ = nullptr;
std::string TranscodingTest::clip_;

// A cast of `media` without subtitles, transcoded unless asked otherwise.
struct Cast : velza::testing::ServedCast {
    Cast(MediaValue media, std::string media_type, bool transcode = true,
         const std::function<void(soapcalls::CastRecord&)>& adjust = {})
        : ServedCast(std::move(media), "", std::move(media_type), false, transcode, nullptr,
                     "clip.mp4", nullptr, adjust) {}
};

// Polls /proc every 20 ms until the pid has no entry or the time is up. A killed process that
// nobody has waited for keeps its entry, so true means that it was reaped too.
bool gone(pid_t pid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Opens a transcoded GET and reads until the FLV signature and some data arrived.
std::string start_get(RawConn& c) {
    EXPECT_TRUE(c.send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        got += c.read_some(100ms);
    }
    for (int i = 0; i < 100; ++i) {
        auto a = velza::testing::parse_answer(got, false);
        // Three bytes are just enough to hold "FLV".
        if (a.body.size() >= 3) {
            break;
        }
        got += c.read_some(100ms);
    }
    return got;
}

// What ffmpeg is told where the cast made no choice: the whole video encoded for real time
// (a fast preset, no frames held back, a key frame every 2 s), AAC stereo, and no "-re": the
// output is paced by its own clock instead.
const std::vector<std::string> kEncodeHead = {"-hide_banner", "-nostdin", "-loglevel", "error"};
const std::vector<std::string> kEncodeTail = {"-map",
                                              "0:v:0?",
                                              "-map",
                                              "0:a:0?",
                                              "-sn",
                                              "-dn",
                                              "-c:v",
                                              "libx264",
                                              "-preset",
                                              "veryfast",
                                              "-tune",
                                              "zerolatency",
                                              "-vf",
                                              "format=yuv420p",
                                              "-force_key_frames",
                                              "expr:gte(t,n_forced*2)",
                                              "-c:a",
                                              "aac",
                                              "-ac",
                                              "2",
                                              "-b:a",
                                              "192k"};

std::vector<std::string> encode_args(const std::vector<std::string>& start_and_input,
                                     const std::string& container) {
    std::vector<std::string> args = kEncodeHead;
    args.insert(args.end(), start_and_input.begin(), start_and_input.end());
    args.insert(args.end(), kEncodeTail.begin(), kEncodeTail.end());
    args.insert(args.end(), {"-flush_packets", "1"});
    if (container == "mpegts") {
        args.insert(args.end(), {"-muxdelay", "0.2", "-muxpreload", "0"});
    }
    args.insert(args.end(), {"-f", container, "pipe:1"});
    return args;
}

// The argument after "-i".
std::string input_of(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-i") {
            return args[i + 1];
        }
    }
    return "";
}

TEST(TranscodeArgs, TheArgumentsOfEachContainer) {
    const std::vector<std::string> want = encode_args({"-i", "/media/a b.mp4"}, "flv");
    EXPECT_EQ(utils::transcode_args("/media/a b.mp4"), want);
    EXPECT_EQ(utils::transcode_args("/media/a b.mp4", std::chrono::seconds(0),
                                    utils::TranscodeFormat::Flv),
              want);
    const std::vector<std::string> ts = encode_args({"-i", "pipe:0"}, "mpegts");
    EXPECT_EQ(
        utils::transcode_args("pipe:0", std::chrono::seconds(0), utils::TranscodeFormat::MpegTs),
        ts);
}

// The match ignores case, and a type that is not one of the MPEG-TS names, even an empty one,
// falls back to FLV.
TEST(TranscodeArgs, TheContainerFollowsTheAnnouncedType) {
    struct Case {
        std::string type;
        utils::TranscodeFormat format;
    };
    const std::vector<Case> cases = {
        {"video/x-flv", utils::TranscodeFormat::Flv},
        {"video/mpeg", utils::TranscodeFormat::MpegTs},
        {"video/vnd.dlna.mpeg-tts", utils::TranscodeFormat::MpegTs},
        {"video/mp2t", utils::TranscodeFormat::MpegTs},
        {"VIDEO/MP2T", utils::TranscodeFormat::MpegTs},
        {"video/mp4", utils::TranscodeFormat::Flv},
        {"video/x-matroska", utils::TranscodeFormat::Flv},
        {"", utils::TranscodeFormat::Flv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(utils::transcode_format_of(c.type), c.format);
        // The two functions must agree: a type counts as MPEG-TS exactly when its container is
        // MPEG-TS.
        EXPECT_EQ(utils::is_mpeg_ts_type(c.type), c.format == utils::TranscodeFormat::MpegTs);
    }
}

// Both kinds of missing input are refused with the same error: an input that was never set, and
// one that holds a null stream. A last pid of 0 means that no process was started.
TEST(TranscodeArgs, NoInputIsRefused) {
    utils::Transcoder transcoder;
    auto run = utils::start_transcode(utils::TranscodeInput{}, transcoder);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "invalid ffmpeg input");
    EXPECT_EQ(transcoder.last_pid(), 0);
    auto st = utils::serve_transcoded_stream([](const char*, std::size_t) { return Status{}; },
                                             utils::TranscodeInput{std::shared_ptr<ByteStream>()},
                                             transcoder);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid ffmpeg input");
}

TEST_F(TranscodingTest, FileIsTranscodedToFlv) {
    Cast cast(clip_, "video/mp4");
    RawConn c(cast.port);
    std::string got = start_get(c);
    std::string rest;
    EXPECT_TRUE(c.read_to_close(rest, 20s));
    auto a = velza::testing::parse_answer(got + rest, false);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.header("Content-Length"));
    EXPECT_EQ(a.header("transferMode.dlna.org"), "Streaming");
    ASSERT_GE(a.body.size(), 3u);
    EXPECT_EQ(a.body.substr(0, 3), "FLV");
    EXPECT_GT(a.body.size(), 10000u);
    EXPECT_EQ(cast.srv->ffmpeg().last_args(), utils::transcode_args(clip_));
}

TEST_F(TranscodingTest, TheAnnouncedTypeIsTheContainerSent) {
    struct Case {
        std::string type;
        utils::TranscodeFormat format;
        std::function<bool(const std::string&)> looks_right;
    };
    auto flv = [](const std::string& b) { return b.starts_with("FLV"); };
    // MPEG-TS: packets of 188 bytes, each opening with the sync byte.
    auto ts = [](const std::string& b) {
        return b.size() > 2 * 188 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47;
    };
    const std::vector<Case> cases = {
        {"video/x-flv", utils::TranscodeFormat::Flv, flv},
        {"video/mpeg", utils::TranscodeFormat::MpegTs, ts},
        {"video/vnd.dlna.mpeg-tts", utils::TranscodeFormat::MpegTs, ts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Cast cast(clip_, c.type);
        RawConn conn(cast.port);
        ASSERT_TRUE(
            conn.send("GET /clip.mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "getcontentFeatures.dlna.org: 1\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(conn.read_to_close(got, 20s));
        auto a = velza::testing::parse_answer(got, false);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), c.type);
        // No profile is promised for what ffmpeg writes.
        EXPECT_EQ(a.header("contentFeatures.dlna.org"),
                  "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000");
        EXPECT_TRUE(c.looks_right(a.body)) << a.body.substr(0, 16);
        EXPECT_EQ(cast.srv->ffmpeg().last_args(), utils::transcode_args(clip_, 0s, c.format));
    }
}

TEST_F(TranscodingTest, StreamInputGoesThroughStandardInput) {
    FILE* f = std::fopen(clip_.c_str(), "rb");
    ASSERT_TRUE(f);
    auto stream = std::shared_ptr<ByteStream>(fd_stream(::dup(fileno(f))));
    std::fclose(f);
    Cast cast(stream, "video/mp4");
    RawConn c(cast.port);
    std::string got = start_get(c);
    auto a = velza::testing::parse_answer(got, false);
    ASSERT_GE(a.body.size(), 3u);
    EXPECT_EQ(a.body.substr(0, 3), "FLV");
    EXPECT_EQ(input_of(cast.srv->ffmpeg().last_args()), "pipe:0");
}

TEST_F(TranscodingTest, HeadAndAudioAreNotTranscoded) {
    {
        // A HEAD on a type that would be transcoded still reports the length of the file itself,
        // and no process is started for it.
        Cast cast(clip_, "video/mp4");
        auto head = velza::testing::request(cast.port, "HEAD", "/clip.mp4");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(std::filesystem::file_size(clip_)));
        EXPECT_EQ(cast.srv->ffmpeg().last_pid(), 0);
    }
    {
        // With a GET the type alone decides: audio is sent as the whole file although transcoding
        // is on.
        Cast cast(clip_, "audio/mpeg");
        auto a = velza::testing::request(cast.port, "GET", "/clip.mp4");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.size(), std::filesystem::file_size(clip_));
        EXPECT_EQ(cast.srv->ffmpeg().last_pid(), 0);
    }
}

// Only a request whose method is exactly GET, on a media type that contains "video" as written,
// starts a transcoder; every other answer comes from the file as usual.
TEST_F(TranscodingTest, OnlyAGetOnAVideoTypeIsTranscoded) {
    struct Case {
        std::string method, type;
        int status;
        // When false, the body must be empty, not merely shorter than the file.
        bool whole_file;
    };
    // The method and the type are both matched with their case: "get" brings an empty answer, and
    // "VIDEO/MP4" brings the untouched file. This is stricter than the choice of container, where
    // "VIDEO/MP2T" still counts as MPEG-TS.
    const Case cases[] = {
        {"POST", "video/mp4", 200, false},    {"get", "video/mp4", 200, false},
        {"GET", "VIDEO/MP4", 200, true},      {"GET", "Video/mp4", 200, true},
        {"GET", "image/jpeg", 200, true},     {"GET", "", 200, true},
        {"OPTIONS", "video/mp4", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.type);
        Cast cast(clip_, c.type);
        auto a = velza::testing::request(cast.port, c.method, "/clip.mp4");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body.size(), c.whole_file ? std::filesystem::file_size(clip_) : 0u);
        EXPECT_EQ(cast.srv->ffmpeg().last_pid(), 0);
        // Empty arguments show that no command was even put together. A failed start would leave
        // them filled in, with the pid still 0.
        EXPECT_TRUE(cast.srv->ffmpeg().last_args().empty());
    }
}

TEST_F(TranscodingTest, SecondGetEndsTheFirst) {
    Cast cast(clip_, "video/mp4");
    RawConn first(cast.port);
    std::string got = start_get(first);
    ASSERT_NE(got.find("FLV"), std::string::npos);
    // Taken before the second request, which replaces the pid kept by the server.
    const pid_t first_pid = cast.srv->ffmpeg().last_pid();
    ASSERT_GT(first_pid, 0);

    RawConn second(cast.port);
    // Returns once data of the second answer is in, so the pid read next belongs to the second
    // transcoder.
    std::string got2 = start_get(second);
    EXPECT_NE(got2.find("FLV"), std::string::npos);
    EXPECT_NE(cast.srv->ffmpeg().last_pid(), first_pid);
    // The first answer ends well before its clip would have (3 s at the native rate).
    std::string rest;
    EXPECT_TRUE(first.read_to_close(rest, 2s));
    EXPECT_TRUE(gone(first_pid, 5s));
}

TEST_F(TranscodingTest, StopServerKillsTheTranscoder) {
    Cast cast(clip_, "video/mp4");
    RawConn c(cast.port);
    std::string got = start_get(c);
    ASSERT_NE(got.find("FLV"), std::string::npos);
    const pid_t pid = cast.srv->ffmpeg().last_pid();
    ASSERT_GT(pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    cast.stop();
    // The clip needs about 3 s at its native rate, so a stop that waited for ffmpeg to finish by
    // itself would likely miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::string rest;
    EXPECT_TRUE(c.read_to_close(rest, 2s));
    // The process must be reaped as well as killed, or its /proc entry would remain.
    EXPECT_TRUE(gone(pid, 5s));
}

TEST_F(TranscodingTest, MissingFfmpegGivesAnEmptyAnswer) {
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    velza::testing::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    Cast cast(clip_, "video/mp4");
    auto a = velza::testing::request(cast.port, "GET", "/clip.mp4");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(cast.srv->ffmpeg().last_pid(), 0);
    // The command was made all the same; only its start failed.
    EXPECT_EQ(cast.srv->ffmpeg().last_args(), utils::transcode_args(clip_));
}

// What the started program itself receives: a stand-in "ffmpeg" first on the search path writes
// down its arguments and its standard input and answers with a few bytes of its own.
TEST(TranscodeCommand, TheProgramGetsItsArgumentsAndItsInput) {
    velza::testing::TempDir bin;
    const std::string args_file = bin.path() + "/args";
    const std::string stdin_file = bin.path() + "/stdin";
    const std::string script = bin.write(
        "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file +
                      "'\n/bin/cat > '" + stdin_file + "'\nprintf 'FLV-out'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto lines = [](const std::vector<std::string>& args) {
        std::string out;
        for (const auto& a : args) {
            out += a + "\n";
        }
        return out;
    };
    velza::testing::TempDir media;
    const std::string clip = media.write("a clip; $(x) 'q'.mp4", "not really a video");
    struct Case {
        MediaValue value;
        std::string input_arg, stdin_bytes;
    };
    const std::string streamed(100000, 's');
    Case cases[] = {
        {clip, clip, ""},
        {std::shared_ptr<ByteStream>(memory_stream(streamed)), "pipe:0", streamed},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.input_arg);
        std::filesystem::remove(args_file);
        std::filesystem::remove(stdin_file);
        Cast cast(std::move(c.value), "video/mp4");
        auto a = velza::testing::request(cast.port, "GET", "/clip.mp4");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "FLV-out");
        EXPECT_FALSE(a.header("Content-Length"));
        EXPECT_EQ(slurp(args_file), lines(utils::transcode_args(c.input_arg)));
        EXPECT_EQ(slurp(stdin_file), c.stdin_bytes);
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(utils::transcode_args("X"), encode_args({"-i", "X"}, "flv"));
}

TEST(TranscodeArgs, AStartGoesBeforeTheInput) {
    struct Case {
        std::chrono::seconds start;
        std::vector<std::string> head;  // the arguments up to and including the input
    };
    const Case cases[] = {
        {0s, {"-i", "in.mp4"}},
        {-5s, {"-i", "in.mp4"}},
        {65s, {"-ss", "65", "-i", "in.mp4"}},
        {10h, {"-ss", "36000", "-i", "in.mp4"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::transcode_args("in.mp4", c.start), encode_args(c.head, "flv"))
            << c.start.count();
    }
}

// A seek in a transcoded cast hands the renderer the media URL with a start in its query; the
// stand-in ffmpeg shows what command that request started.
TEST(TranscodeCommand, TheStartQueryRestartsFfmpegThere) {
    velza::testing::TempDir bin;
    const std::string args_file = bin.path() + "/args";
    // The input is always a file here, so this script does not read its standard input.
    const std::string script =
        bin.write("ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                args_file + "'\nprintf 'FLV-out'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    velza::testing::TempDir media;
    const std::string clip = media.write("clip.mp4", "not really a video");
    struct Case {
        std::string target;
        std::chrono::seconds start;
    };
    // The start is found anywhere in the query. A value that is empty, signed, not plain digits,
    // too large for an integer or over the accepted limit (36000001) counts as 0, and the clip
    // plays from its beginning instead of the request failing.
    const Case cases[] = {
        {"/clip.mp4?start=65", 65s},
        {"/clip.mp4?start=3723&x=1", 3723s},
        {"/clip.mp4?x=1&start=7", 7s},
        {"/clip.mp4", 0s},
        {"/clip.mp4?start=", 0s},
        {"/clip.mp4?start=-5", 0s},
        {"/clip.mp4?start=1e3", 0s},
        {"/clip.mp4?start=%2B9", 0s},
        {"/clip.mp4?start=99999999999999999999999", 0s},
        {"/clip.mp4?start=36000001", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove(args_file);
        Cast cast(clip, "video/mp4");
        auto a = velza::testing::request(cast.port, "GET", c.target);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "FLV-out");
        EXPECT_EQ(cast.srv->ffmpeg().last_args(), utils::transcode_args(clip, c.start));
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A renderer that seeks by itself asks for a time on the media GET: ffmpeg starts there (the run
// that was streaming ends, as for a seek of our own) and the answer says where it starts. The
// start query of our own seeks comes second to it. A range that cannot be read is refused with
// 400, one that starts past the media's end with 416, and neither starts ffmpeg.
TEST(TranscodeCommand, ARenderersTimeSeekStartsFfmpegThere) {
    velza::testing::TempDir bin;
    const std::string script = bin.write("ffmpeg", "#!/bin/sh\nprintf 'TS-out'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    velza::testing::TempDir media;
    const std::string clip = media.write("clip.mp4", "not really a video");
    struct Case {
        std::string header;
        int status;
        std::chrono::seconds start;
        std::optional<std::string> answer;
    };
    // The clip is said to last an hour and a second.
    const Case cases[] = {
        {"npt=125-", 200, 125s, "npt=125-"},
        {"npt=125.750-", 200, 125s, "npt=125-"},
        {"NPT=0:02:05.5-0:03:00", 200, 125s, "npt=125-"},
        {"npt=1:00:00-", 200, 3600s, "npt=3600-"},
        {"npt=1:00:01-", 200, 3601s, "npt=3601-"},
        {"npt=0-", 200, 0s, "npt=0-"},
        {"npt=1:00:02-", 416, 0s, std::nullopt},
        {"npt=99999-", 416, 0s, std::nullopt},
        {"npt=now-", 400, 0s, std::nullopt},
        {"bytes=0-", 400, 0s, std::nullopt},
        {"npt=-5-", 400, 0s, std::nullopt},
        {"", 400, 0s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Cast cast(clip, "video/mpeg", true,
                  [](soapcalls::CastRecord& r) { r.media_duration = 3601s; });
        auto a = velza::testing::request(cast.port, "GET", "/clip.mp4",
                                         {"TimeSeekRange.dlna.org: " + c.header});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body.starts_with("TS-out"), c.status == 200) << a.body;
        EXPECT_EQ(cast.srv->ffmpeg().last_pid() != 0, c.status == 200);
        EXPECT_EQ(cast.srv->ffmpeg().last_start(), c.start);
        EXPECT_EQ(a.header("TimeSeekRange.dlna.org"), c.answer);
    }
    // Without a known length, any start is taken.
    Cast unknown(clip, "video/mpeg");
    auto far = velza::testing::request(unknown.port, "GET", "/clip.mp4",
                                       {"TimeSeekRange.dlna.org: npt=99999-"});
    EXPECT_EQ(far.status, 200);
    EXPECT_EQ(unknown.srv->ffmpeg().last_start(), 99999s);

    // The transcode announces time seeks where the renderer's profile seeks by time, and no
    // seek at all otherwise, as before.
    for (bool time_seek : {false, true}) {
        SCOPED_TRACE(time_seek ? "seeks by time" : "no time seeks");
        Cast cast(clip, "video/mpeg", true,
                  [time_seek](soapcalls::CastRecord& r) { r.didl_style.time_seek = time_seek; });
        for (const char* method : {"HEAD", "GET"}) {
            SCOPED_TRACE(method);
            auto a = velza::testing::request(cast.port, method, "/clip.mp4",
                                             {"getcontentFeatures.dlna.org: 1"});
            EXPECT_EQ(a.header("contentFeatures.dlna.org"),
                      std::string("DLNA.ORG_OP=") + (time_seek ? "10" : "00") +
                          ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000");
        }
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A live transcode goes out chunked, or, for a renderer that cannot take chunks, with neither a
// length nor chunks: the end of the connection ends it.
TEST(TranscodeCommand, ALiveStreamIsChunkedOrEndedByTheConnection) {
    velza::testing::TempDir bin;
    const std::string script = bin.write("ffmpeg", "#!/bin/sh\nprintf 'TS-out'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    velza::testing::TempDir media;
    const std::string clip = media.write("clip.mp4", "not really a video");
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "to the connection's end");
        Cast cast(clip, "video/mpeg", true,
                  [chunked](soapcalls::CastRecord& r) { r.chunked_streams = chunked; });
        auto a = velza::testing::request(cast.port, "GET", "/clip.mp4");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "TS-out");
        EXPECT_EQ(a.chunked, chunked);
        EXPECT_EQ(a.header("Transfer-Encoding").has_value(), chunked);
        EXPECT_FALSE(a.header("Content-Length").has_value());
    }
    ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(TranscodingTest, ServeTranscodedStreamWritesUntilFfmpegEnds) {
    // One Transcoder serves both runs, one after the other, so it must be usable again after a run
    // has ended.
    utils::Transcoder transcoder;
    std::string out;
    auto st = utils::serve_transcoded_stream(
        [&](const char* d, std::size_t n) {
            out.append(d, n);
            return Status{};
        },
        utils::TranscodeInput{clip_}, transcoder);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(out.substr(0, 3), "FLV");
    // A receiver that goes away ends the transcoder, which then counts as killed.
    std::size_t taken = 0;
    // The writer fails on its first call. The error that comes back is how ffmpeg ended, not the
    // writer's own message.
    auto cut = utils::serve_transcoded_stream(
        [&](const char*, std::size_t n) -> Status {
            taken += n;
            return fail("the renderer hung up");
        },
        utils::TranscodeInput{clip_}, transcoder);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "signal: killed");
    EXPECT_GT(taken, 0u);
}

// The media clock read from what ffmpeg writes, in pieces of any size (a packet or a tag header
// split across reads included): it ends near the clip's length past where it began.
TEST_F(TranscodingTest, TheOutputsClockIsReadFromItsContainer) {
    for (auto format : {utils::TranscodeFormat::MpegTs, utils::TranscodeFormat::Flv}) {
        SCOPED_TRACE(format == utils::TranscodeFormat::MpegTs ? "MPEG-TS" : "FLV");
        utils::Transcoder transcoder;
        auto settings = utils::default_settings(format);
        settings.paced = false;
        transcoder.configure(settings, "clip");
        std::string out;
        auto st = utils::serve_transcoded_stream(
            [&](const char* d, std::size_t n) {
                out.append(d, n);
                return Status{};
            },
            utils::TranscodeInput{clip_}, transcoder);
        ASSERT_TRUE(st) << st.error().message();
        for (std::size_t piece : {1u, 7u, 187u, 189u, 4096u}) {
            SCOPED_TRACE(piece);
            utils::MediaClock clock(format);
            std::optional<double> first, last;
            for (std::size_t at = 0; at < out.size(); at += piece) {
                auto t = clock.feed(out.data() + at, std::min(piece, out.size() - at));
                if (t && !first) {
                    first = t;
                }
                last = t;
            }
            ASSERT_TRUE(first && last);
            EXPECT_NEAR(*last - *first, 3.0, 0.5);
        }
    }
    utils::MediaClock none(utils::TranscodeFormat::Mp3);
    EXPECT_FALSE(none.feed("\xff\xfb\x90\x00", 4)) << "no clock in an MP3 stream";
}

// The pace: the first seconds of media pass at once, then no more than kPaceLead ahead of the
// time since the first bytes.
TEST(TranscodePace, TheFirstSecondsPassAtOnceThenRealTime) {
    using Clock = utils::OutputPace::Clock;
    const Clock::time_point t0{};
    utils::OutputPace pace;
    auto wait = [&](double media, double at) {
        return std::chrono::duration<double>(
                   pace.wait_for(media, t0 + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(at))))
            .count();
    };
    EXPECT_EQ(wait(1.4, 0), 0) << "the first media time seen, wherever it starts";
    EXPECT_EQ(wait(1.4 + utils::kPaceLead - 0.1, 0.05), 0) << "the lead passes at once";
    EXPECT_NEAR(wait(1.4 + utils::kPaceLead + 2, 0.5), 1.5, 1e-6);
    EXPECT_EQ(wait(1.4 + utils::kPaceLead + 2, 2.0), 0) << "real time caught up";
    EXPECT_NEAR(wait(1.4 + 60, 50), 60 - 50 - utils::kPaceLead, 1e-6);
}

// Paced, a transcoded answer of a 3-second clip gets its first bytes at once, all of it within
// the lead, and the transcoder says how long its first bytes took.
TEST_F(TranscodingTest, APacedAnswerStartsAtOnce) {
    Cast cast(clip_, "video/mpeg");
    RawConn c(cast.port);
    std::string got = start_get(c);
    auto a = velza::testing::parse_answer(got, false);
    ASSERT_GE(a.body.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(a.body[0]), 0x47);
    EXPECT_GT(cast.srv->ffmpeg().last_first_bytes().count(), 0);
}

// No machine here has a VAAPI encoder: a stand-in ffmpeg that fails whenever it is asked for
// h264_vaapi shows the fall back to software in the middle of a cast, with a note, and that the
// next start goes to software at once.
TEST(TranscodeHardware, AFailingHardwareEncoderFallsBackToSoftware) {
    velza::testing::TempDir bin;
    const std::string script = bin.write(
        "ffmpeg",
        "#!/bin/sh\ncase \"$*\" in\n*h264_vaapi*) echo 'Failed to initialise VAAPI connection' "
        ">&2; exit 1;;\nesac\nprintf 'software-out'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    velza::testing::TempDir media;
    const std::string clip = media.write("clip.mkv", "not really a video");
    utils::Transcoder transcoder;
    auto settings = utils::default_settings(utils::TranscodeFormat::MpegTs);
    settings.hardware_device = "/dev/dri/renderD128";
    std::vector<std::string> notes, failures;
    transcoder.configure(settings, clip,
                         {.note = [&](const std::string& t) { notes.push_back(t); },
                          .failed = [&](const std::string& t) { failures.push_back(t); }});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string out;
        auto st = utils::serve_transcoded_stream(
            [&](const char* d, std::size_t n) {
                out.append(d, n);
                return Status{};
            },
            utils::TranscodeInput{clip}, transcoder);
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_EQ(out, "software-out");
        const auto args = transcoder.last_args();
        EXPECT_EQ(std::find(args.begin(), args.end(), "h264_vaapi"), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), "libx264"), args.end());
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "hardware encoder h264_vaapi on /dev/dri/renderD128 failed (Failed to "
                         "initialise VAAPI connection); encoding in software"}))
        << "said once: the second start used software from the first";
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(velza::reliability::ffmpeg_children(), 0);
}

// The chosen paths with the real ffmpeg: the H.264 of a DTS film copied and its audio made AAC,
// and an audio file made MP3, AAC or LPCM, each what its type says.
TEST_F(TranscodingTest, EachChosenPathWritesWhatItsTypeSays) {
    const std::string dts = dir_->path() + "/dts.mkv";
    ASSERT_TRUE(velza::testing::make_coded_clip(dts, velza::testing::ClipKind::H264Dts, 3));
    const std::string flac = dir_->path() + "/tone.flac";
    ASSERT_TRUE(velza::testing::make_coded_clip(flac, velza::testing::ClipKind::Flac, 3));
    auto remux = utils::default_settings(utils::TranscodeFormat::MpegTs);
    remux.video = utils::VideoWay::Copy;
    auto lpcm = utils::default_settings(utils::TranscodeFormat::L16);
    struct Case {
        const char* name;
        std::string source;
        utils::TranscodeSettings settings;
        std::string streams;  // ffprobe's codecs of the output
    };
    const Case cases[] = {
        {"remux, DTS to AAC", dts, remux, "h264,aac"},
        {"FLAC to MP3", flac, utils::default_settings(utils::TranscodeFormat::Mp3), "mp3"},
        {"FLAC to AAC", flac, utils::default_settings(utils::TranscodeFormat::Adts), "aac"},
        {"FLAC to LPCM", flac, lpcm, "pcm_s16be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        utils::Transcoder transcoder;
        auto settings = c.settings;
        settings.paced = false;
        transcoder.configure(settings, c.source);
        std::string out;
        auto st = utils::serve_transcoded_stream(
            [&](const char* d, std::size_t n) {
                out.append(d, n);
                return Status{};
            },
            utils::TranscodeInput{c.source}, transcoder);
        ASSERT_TRUE(st) << st.error().message();
        const std::string file = dir_->write("out.bin", out);
        const std::string format =
            c.settings.format == utils::TranscodeFormat::L16 ? "-f s16be -ar 44100 -ac 2 " : "";
        auto probe = velza::testing::shell("ffprobe -v error " + format +
                                           "-show_entries stream=codec_name -of csv=p=0 " +
                                           velza::testing::shell_quote(file));
        // Each stream once (MPEG-TS lists its program's streams as well).
        std::vector<std::string> seen;
        std::istringstream lines(probe.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && std::find(seen.begin(), seen.end(), line) == seen.end()) {
                seen.push_back(line);
            }
        }
        std::string codecs;
        for (const auto& codec : seen) {
            codecs += (codecs.empty() ? "" : ",") + codec;
        }
        EXPECT_EQ(codecs, c.streams);
        if (c.settings.format == utils::TranscodeFormat::L16) {
            // 3 s of 16-bit stereo at 44.1 kHz, the length kept.
            EXPECT_NEAR(static_cast<double>(out.size()), 3 * 44100 * 4, 44100 * 4 * 0.1);
        }
    }
}

}  // namespace
}  // namespace velza::httphandlers
