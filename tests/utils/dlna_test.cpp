// The DLNA content-features text and media type detection over real sources: files on disk
// (ffmpeg-made media among them), streams that fail, and sources that deliver less than asked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "tests/support/http_fixture.h"
#include "utils/dlna.h"

namespace velza::utils {
namespace {

using namespace std::string_literals;

// Eight digits and 24 zeros make the 32 characters that the size check below expects.
const std::string kFlags = "01700000" + std::string(24, '0');

// Each family of the profile table names its DLNA profile; a type outside it names none.
TEST(BuildContentFeatures, NamesTheProfileOfEachFamily) {
    const std::pair<std::string, std::string> rows[] = {
        {"video/x-mkv", "MATROSKA"},
        {"video/x-msvideo", "AVI"},
        {"video/vnd.dlna.mpeg-tts", "MPEG1"},
        {"video/quicktime", "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/x-ms-wmv", "WMVHIGH_FULL"},
        {"audio/mpeg", "MP3"},
        {"image/jpeg", "JPEG_LRG"},
        {"video/ogg", ""},
        // FLV has no row: the MP4 profile it once had named another container.
        {"video/x-flv", ""},
    };
    for (const auto& [type, profile] : rows) {
        SCOPED_TRACE(type);
        auto features = build_content_features(type, "01", false);
        ASSERT_TRUE(features) << features.error().message();
        // A type without a profile must start directly with the OP field, so a stray DLNA.ORG_PN
        // in front of it fails the row as well.
        const std::string head = profile.empty() ? "DLNA.ORG_OP=" : "DLNA.ORG_PN=" + profile + ";";
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(features->rfind(head, 0), 0u) << *features;
    }
}

TEST(DefaultStreamingFlags, IsThePrimaryWordAndTwentyFourZeros) {
    EXPECT_EQ(default_streaming_flags(), kFlags);
    EXPECT_EQ(default_streaming_flags().size(), 32u);
}

TEST(BuildContentFeatures, FormsTheText) {
    struct Case {
        std::string mime, seek;
        bool transcode;
        std::string want;
    };
    // The rows pin the whole text. The seek code is copied into OP, and transcoding sets CI to 1
    // and drops the profile even for a type that has one. Lookup is exact, so "VIDEO/MP4" and
    // "video/mp4 " with its trailing space count as unknown types, which still succeed but carry
    // no PN field.
    const std::vector<Case> cases = {
        {"video/mp4", "01", false,
         "DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" +
             kFlags},
        {"image/png", "00", false,
         "DLNA.ORG_PN=PNG_LRG;DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"", "01", false, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"video/webm", "01", false, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"audio/x-flac", "00", false, "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"/", "00", false, "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"VIDEO/MP4", "01", false, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"video/mp4 ", "01", false, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        // A transcoded stream names no profile.
        {"video/mp4", "00", true, "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + kFlags},
        {"video/x-flv", "00", true, "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + kFlags},
        {"video/mpeg", "00", true, "DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + kFlags},
        {"video/x-flv", "01", false, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"video/x-matroska", "10", false,
         "DLNA.ORG_PN=MATROSKA;DLNA.ORG_OP=10;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags},
        {"audio/mpeg", "11", true, "DLNA.ORG_OP=11;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + kFlags},
    };
    for (const auto& c : cases) {
        auto got = build_content_features(c.mime, c.seek, c.transcode);
        ASSERT_TRUE(got) << c.mime << " " << c.seek << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.mime << " " << c.seek << " " << c.transcode;
    }
}

// Walks the table itself, so a row added later is checked without touching this test. It also
// fails when the lookup gives a type another profile than the one in its row.
TEST(BuildContentFeatures, EveryProfileRowGivesItsProfile) {
    for (const auto& [mime, profile] : dlna_profiles()) {
        auto got = build_content_features(mime, "01", false);
        ASSERT_TRUE(got) << mime;
        EXPECT_EQ(*got, "DLNA.ORG_PN=" + profile +
                            ";DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kFlags)
            << mime;
    }
}

TEST(BuildContentFeatures, RejectsSeekCodesOtherThanTheFour) {
    // The codes cover wrong lengths, a wrong digit in either place, a letter and surrounding
    // spaces. Crossing them with a known, an empty and a profile-less type, with and without
    // transcoding, shows that the seek check depends on neither.
    for (std::string seek : {"1", "011", "0a", "", "02", "21", " 01", "01 ", "0", "001"}) {
        for (std::string mime : {"video/mp4", "", "video/webm"}) {
            for (bool tc : {false, true}) {
                auto got = build_content_features(mime, seek, tc);
                // The streamed text is evaluated only when the assertion fails, that is when got
                // holds a value, so reading *got here is valid.
                ASSERT_FALSE(got) << "seek '" << seek << "' gave " << *got;
                EXPECT_EQ(got.error().message(), "invalid seek flag");
            }
        }
    }
}

TEST(BuildContentFeatures, RunsOnManyThreadsAtOnce) {
    // The threads only count mismatches, and the single expectation runs on the main thread after
    // the joins. The counter is captured by reference, so every thread must be joined before it
    // goes out of scope.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The remainders by 3 and by 2 combine over six rounds into all four pairs of type
                // and mode: i = 0 is a plain JPEG, 1 a transcoded MP4, 2 a transcoded JPEG and 3 a
                // plain MP4.
                const bool transcode = i % 3 != 0;
                auto got =
                    build_content_features(i % 2 ? "video/mp4" : "image/jpeg", "01", transcode);
                // A transcoded stream names no profile.
                if (!got ||
                    (got->find(i % 2 ? "AVC_MP4" : "JPEG_LRG") == std::string::npos) != transcode) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A source that records what was asked of it; it hands out at most `chunk` bytes per read,
// or fails every read.
class RecordingStream final : public ByteStream {
  public:
    RecordingStream(std::string bytes, std::size_t chunk, std::optional<std::string> fault = {})
        : bytes_(std::move(bytes)), chunk_(chunk), fault_(std::move(fault)) {}
    Result<std::size_t> read(char* buf, std::size_t len) override {
        // Recorded before any check, so a read that is refused or fails still counts as a request.
        requests.push_back(len);
        // Makes a detector that closes too early fail visibly instead of reading on.
        if (closes > 0) {
            return fail("read after close");
        }
        if (fault_) {
            return fail(*fault_);
        }
        // The smallest of the caller's buffer, the chunk limit and what is left. Once everything
        // is handed out this is 0, which stands for the end of the data.
        const std::size_t n = std::min({len, chunk_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }
    // Counts instead of setting a flag, so the tests can tell a second close from a single one.
    void close() override { ++closes; }

    std::vector<std::size_t> requests;
    int closes = 0;

  private:
    std::string bytes_;
    std::size_t chunk_;
    std::optional<std::string> fault_;
    std::size_t pos_ = 0;
};

// The s suffix keeps all 16 bytes. Built from a plain literal, the string would end at the first
// zero byte, after 8.
const std::string kPngHeader = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s;

using Detect = Result<std::string> (*)(ByteStream&);

// One entry point under test. Both take a stream and share their behaviour, so each test loops
// over the two, and only the text put before a read error differs.
struct Variant {
    const char* name;
    Detect detect;
    std::string read_prefix;
};

const std::vector<Variant> kVariants = {
    {"file", mime_type_of_file, "getMimeDetailsFromFile error #2: "},
    {"stream", mime_type_of_stream, "getMimeDetailsFromStream error: "},
};

TEST(GetMimeDetails, ReadsOnceAtMost261BytesAndCloses) {
    for (const auto& v : kVariants) {
        // The source holds 1016 bytes and its chunk limit is far above that, so only the
        // detector's own request bounds the read.
        RecordingStream s(kPngHeader + std::string(1000, 'x'), 100000);
        auto got = v.detect(s);
        ASSERT_TRUE(got) << v.name;
        EXPECT_EQ(*got, "image/png") << v.name;
        // Comparing the whole list checks two things at once: there was exactly one read, and it
        // asked for 261 bytes.
        EXPECT_EQ(s.requests, std::vector<std::size_t>{261}) << v.name;
        EXPECT_EQ(s.closes, 1) << v.name;
    }
}

TEST(GetMimeDetails, ClassifiesWhatTheOneReadBrought) {
    // One read, no loop: a source that hands out 4 bytes at a time shows only "\x89PNG".
    for (const auto& v : kVariants) {
        RecordingStream s(kPngHeader, 4);
        auto got = v.detect(s);
        ASSERT_TRUE(got) << v.name;
        // "/" is the successful answer for bytes that match no known signature. Too little data
        // for a match is therefore not an error.
        EXPECT_EQ(*got, "/") << v.name;
        EXPECT_EQ(s.requests.size(), 1u) << v.name;
        EXPECT_EQ(s.closes, 1) << v.name;
    }
}

TEST(GetMimeDetails, WrapsAReadFailureAndCloses) {
    for (const auto& v : kVariants) {
        // The fault is tested before the data, so the empty content and the zero chunk play no
        // part here.
        RecordingStream s("", 0, "connection reset by peer");
        auto got = v.detect(s);
        ASSERT_FALSE(got) << v.name;
        EXPECT_EQ(got.error().message(), v.read_prefix + "connection reset by peer") << v.name;
        EXPECT_EQ(s.closes, 1) << v.name;
    }
}

// A read that brings 0 bytes must become an error ending in "EOF". It must not be confused with
// unknown content, which succeeds with "/".
TEST(GetMimeDetails, EmptySourceIsEndOfData) {
    for (const auto& v : kVariants) {
        RecordingStream s("", 100);
        auto got = v.detect(s);
        ASSERT_FALSE(got) << v.name;
        EXPECT_EQ(got.error().message(), v.read_prefix + "EOF") << v.name;
        EXPECT_EQ(s.closes, 1) << v.name;
    }
}

// Opens path as base's file stream does for the callers.
std::unique_ptr<ByteStream> open_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The fatal ASSERT macros work only in functions that return void, so a failed open is
    // recorded here and the test goes on.
    EXPECT_GE(fd, 0) << path;
    return fd_stream(fd);
}

TEST(GetMimeDetailsFromFile, ClassifiesFilesOnDisk) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        // Holds either the expected type or the expected error, so one table serves both outcomes.
        Result<std::string> want;
    };
    // Apart from the empty one, these files are shorter than the 261 bytes asked for, so they also
    // show that a short read is enough to classify. The FLV case is just 9 bytes, and its s suffix
    // keeps the zero bytes among them.
    const std::vector<Case> cases = {
        {"empty.mp4", "", fail("getMimeDetailsFromFile error #2: EOF")},
        {"notes.txt", std::string(100, 'a'), "/"},
        {"short.png", kPngHeader + std::string(40, '\x01'), "image/png"},
        {"clip.flv", "FLV\x01\x05\x00\x00\x00\x09"s, "video/x-flv"},
    };
    for (const auto& c : cases) {
        auto s = open_file(dir.write(c.name, c.content));
        auto got = mime_type_of_file(*s);
        // Tests the expectation, not the result: a row that wants an error goes to the other
        // branch.
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.want.error().message()) << c.name;
        }
        // Closed on every path: nothing more comes out of it.
        char b[8];
        // The stream object is still owned by s, so reading after the close is allowed. Either an
        // error or 0 bytes is accepted.
        auto again = s->read(b, sizeof b);
        EXPECT_TRUE(!again || *again == 0) << c.name;
    }
}

// Media written by ffmpeg, so that the signatures are checked against real muxers and not
// only against our own reading of the formats.
class FfmpegMedia : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without ffmpeg dir_ stays null, and the test takes that as its sign to skip.
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
            return;
        }
        // Made once for the whole suite and shared through a static member, since gtest builds a
        // new fixture object for each test.
        dir_ = new testing::TempDir();
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when setup returned early.
        delete dir_;
        dir_ = nullptr;
    }
    // Runs ffmpeg with the given arguments, writing dir/name; gives the path or "".
    static std::string make(const std::string& name, const std::string& args) {
        // The path goes into the command between plain single quotes, so neither the folder nor
        // name may contain one. args is left unquoted on purpose, because the shell has to split
        // it into separate options.
        const std::string path = dir_->path() + "/" + name;
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" +
                                path + "' >/dev/null 2>&1";
        // Any exit status other than 0, as when this ffmpeg lacks the encoder, gives "". The
        // caller must check for that before opening the path.
        return std::system(cmd.c_str()) == 0 ? path : "";
    }
    static testing::TempDir* dir_;
};

testing::TempDir* FfmpegMedia::dir_ = nullptr;

TEST_F(FfmpegMedia, ClassifiesWhatFfmpegWrites) {
    if (dir_ == nullptr) {
        GTEST_SKIP() << "needs ffmpeg on the search path";
    }
    // Both inputs are generated by ffmpeg's lavfi sources, so the test needs no media files of its
    // own. The video is one second of 25 small frames.
    const std::string v = "-f lavfi -i testsrc=duration=1:size=64x48:rate=25 ";
    const std::string a = "-f lavfi -i sine=duration=1:sample_rate=44100 ";
    // Reuses the video source and stops after its first frame, for the image formats.
    const std::string still = v + "-frames:v 1 ";
    struct Case {
        const char* file;
        std::string args;
        const char* want;
    };
    // The -f option names the muxer, so the container does not depend on the file extension. The
    // first four rows use the same codec and differ only in the muxer, which shows that the type
    // comes from the container. An audio-only Matroska file is still expected as video/x-matroska.
    // bare.mp3 is written without an ID3v2 tag or Xing header, so it has to be recognised by its
    // audio frames alone.
    const std::vector<Case> cases = {
        {"clip.mp4", v + "-c:v libx264 -f mp4", "video/mp4"},
        {"clip.m4v", v + "-c:v libx264 -f ipod", "video/x-m4v"},
        {"clip.mov", v + "-c:v libx264 -f mov", "video/quicktime"},
        {"clip.3gp", v + "-c:v libx264 -f 3gp", "video/3gpp"},
        {"clip.mkv", v + "-c:v mpeg4 -f matroska", "video/x-matroska"},
        {"sound.mka", a + "-c:a flac -f matroska", "video/x-matroska"},
        {"clip.webm", v + "-c:v libvpx -f webm", "video/webm"},
        {"clip.avi", v + "-c:v mpeg4 -f avi", "video/x-msvideo"},
        {"clip.wmv", v + "-c:v wmv2 -f asf", "video/x-ms-wmv"},
        {"clip.mpg", v + "-c:v mpeg1video -f mpeg", "video/mpeg"},
        {"clip.m1v", v + "-c:v mpeg1video -f mpeg1video", "video/mpeg"},
        {"clip.flv", v + "-c:v flv -f flv", "video/x-flv"},
        {"clip.ts", v + "-c:v mpeg2video -f mpegts", "video/mp2t"},
        {"tagged.mp3", a + "-c:a libmp3lame -f mp3", "audio/mpeg"},
        {"bare.mp3", a + "-c:a libmp3lame -id3v2_version 0 -write_xing 0 -f mp3", "audio/mpeg"},
        {"sound.m4a", a + "-c:a aac -f ipod", "audio/m4a"},
        {"vorbis.ogg", a + "-c:a libvorbis -f ogg", "audio/ogg"},
        {"opus.ogg", a + "-c:a libopus -f ogg", "audio/ogg"},
        {"sound.flac", a + "-f flac", "audio/x-flac"},
        {"sound.wav", a + "-f wav", "audio/x-wav"},
        {"sound.aac", a + "-c:a aac -f adts", "audio/aac"},
        {"sound.aiff", a + "-f aiff", "audio/x-aiff"},
        {"frame.jpg", still + "-c:v mjpeg -f image2", "image/jpeg"},
        {"frame.png", still + "-c:v png -f image2", "image/png"},
        {"frame.gif", still + "-f gif", "image/gif"},
        {"frame.webp", still + "-c:v libwebp -f webp", "image/webp"},
        {"frame.tiff", still + "-c:v tiff -f image2", "image/tiff"},
        {"frame.bmp", still + "-c:v bmp -f image2", "image/bmp"},
        {"frame.ico", still + "-c:v bmp -pix_fmt bgra -f ico", "image/vnd.microsoft.icon"},
        {"frame.jp2", still + "-c:v libopenjpeg -f image2", "image/jp2"},
    };
    for (const auto& c : cases) {
        const std::string path = make(c.file, c.args);
        // Fatal, so the first file that cannot be written ends the test and the rows after it are
        // not tried.
        ASSERT_FALSE(path.empty()) << "ffmpeg could not write " << c.file;
        auto s = open_file(path);
        auto got = mime_type_of_file(*s);
        ASSERT_TRUE(got) << c.file << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.file;
        // The stream variant sees the same bytes the same way.
        auto s2 = open_file(path);
        // Needs a stream of its own, because the first detector has consumed and closed the other.
        auto got2 = mime_type_of_stream(*s2);
        ASSERT_TRUE(got2) << c.file;
        EXPECT_EQ(*got2, c.want) << c.file << " (stream)";
    }
}

}  // namespace
}  // namespace velza::utils
