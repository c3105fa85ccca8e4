// The per-stream choice of a transcoded cast: what the renderer takes is copied, only the rest
// is converted, and the sentence the user reads says which.

#include "cast/transcode_plan.h"

#include <gtest/gtest.h>

namespace velza::cast {
namespace {

using utils::AudioWay;
using utils::TranscodeFormat;
using utils::VideoWay;

// These tests describe streams in memory and check what choose_transcode makes of them, so no
// media is opened or converted. The helpers video, audio and media build the source description,
// and list parses a renderer's sink string. The result is checked on two sides: the settings,
// which say for each stream whether it is copied, encoded or dropped, and the reason sentence,
// which must agree with them. Table rows run under SCOPED_TRACE so that a failure names its row.
utils::MediaStream video(std::string codec, std::string profile, int level,
                         std::string pixels = "yuv420p") {
    utils::MediaStream v;
    v.codec = std::move(codec);
    v.profile = std::move(profile);
    v.level = level;
    v.pixel_format = std::move(pixels);
    v.frame_rate = 24;
    return v;
}

// The 48000 Hz set here is only a default: the audio file test overwrites it where the rate
// matters. The profile stays empty unless given, as the AAC rows do with "LC".
utils::MediaStream audio(std::string codec, int channels, std::string profile = "") {
    utils::MediaStream a;
    a.codec = std::move(codec);
    a.channels = channels;
    a.profile = std::move(profile);
    a.sample_rate = 48000;
    return a;
}

// Either side may be nullopt, meaning the source has no such stream; the plan is then expected to
// set that stream to Drop.
utils::MediaStreams media(std::optional<utils::MediaStream> v,
                          std::optional<utils::MediaStream> a) {
    utils::MediaStreams m;
    m.video = std::move(v);
    m.audio = std::move(a);
    return m;
}

// An empty optional and a list that lacks a format are different inputs: the first means the
// renderer told nothing, the second that it told and left the format out.
std::optional<soapcalls::SinkProtocols> list(const std::string& sink) {
    return soapcalls::parse_sink_protocols(sink);
}

TEST(TranscodePlan, CopiesWhatTheRendererTakesAndConvertsTheRest) {
    const auto unknown = std::optional<soapcalls::SinkProtocols>();
    // AC-3 shows up twice in this list, in the profile name of the video entry and as an audio
    // type of its own.
    const auto ac3_tv = list(
        "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_HD_50_AC3_ISO;DLNA.ORG_OP=01,"
        "http-get:*:audio/vnd.dolby.dd-raw:*");
    const auto hevc_tv = list(
        "http-get:*:video/mp2t:DLNA.ORG_PN=HEVC_TS_HD_EU,"
        "http-get:*:video/hevc:*");
    // `type` is the target container, not the source. `channels` is compared only for converted
    // audio, so its value in Copy and Drop rows has no effect: the copied AC-3 row lists 2 for a
    // source of 6 channels.
    struct Case {
        const char* name;
        std::string type;
        utils::MediaStreams streams;
        std::optional<soapcalls::SinkProtocols> sink;
        VideoWay video;
        AudioWay audio;
        int channels;
        std::string reason;
    };
    // Levels are written as the codec stores them: H.264 41 is level 4.1, HEVC 120 is level 4.0
    // (thirty times the level). Several rows differ in one input to pin the rule: six-channel AC-3
    // is copied for ac3_tv and converted to AAC for unknown, and H.264 at 41 is copied while 51 is
    // encoded. The sentence says "remuxing" when the video is copied, whatever happens to the
    // audio. Channels are named when AAC folds them down, as in "DTS 6 channels", and not for a
    // stereo source.
    const std::vector<Case> cases = {
        {"H.264 and AAC: a remux", "video/mp2t",
         media(video("h264", "High", 41), audio("aac", 2, "LC")), unknown, VideoWay::Copy,
         AudioWay::Copy, 2, "remuxing to MPEG-TS (H.264 copied, AAC copied)"},
        {"DTS: the audio alone", "video/mp2t", media(video("h264", "High", 40), audio("dts", 6)),
         unknown, VideoWay::Copy, AudioWay::Aac, 2,
         "remuxing to MPEG-TS (H.264 copied, DTS 6 channels converted to AAC)"},
        {"DTS stereo", "video/mp2t", media(video("h264", "Main", 31), audio("dts", 2)), unknown,
         VideoWay::Copy, AudioWay::Aac, 2,
         "remuxing to MPEG-TS (H.264 copied, DTS converted to AAC)"},
        {"5.1 where the list takes AC-3: AC-3 5.1", "video/mpeg",
         media(video("h264", "High", 41), audio("truehd", 8)), ac3_tv, VideoWay::Copy,
         AudioWay::Ac3, 6, "remuxing to MPEG-TS (H.264 copied, TrueHD converted to AC-3 5.1)"},
        {"AC-3 where the list takes it: copied", "video/mpeg",
         media(video("h264", "High", 41), audio("ac3", 6)), ac3_tv, VideoWay::Copy, AudioWay::Copy,
         2, "remuxing to MPEG-TS (H.264 copied, AC-3 copied)"},
        {"AC-3 where it is not listed: AAC", "video/mp2t",
         media(video("h264", "High", 41), audio("ac3", 6)), unknown, VideoWay::Copy, AudioWay::Aac,
         2, "remuxing to MPEG-TS (H.264 copied, AC-3 6 channels converted to AAC)"},
        {"AAC 5.1: stereo", "video/mp2t", media(video("h264", "High", 41), audio("aac", 6, "LC")),
         unknown, VideoWay::Copy, AudioWay::Aac, 2,
         "remuxing to MPEG-TS (H.264 copied, AAC 6 channels converted to AAC)"},
        {"Opus in a WebM: both converted", "video/mp2t",
         media(video("vp9", "Profile 0", 0), audio("opus", 2)), unknown, VideoWay::Encode,
         AudioWay::Aac, 2,
         "transcoding to MPEG-TS (VP9 converted to H.264, Opus converted to AAC)"},
        {"HEVC on an unknown renderer: encoded", "video/mp2t",
         media(video("hevc", "Main", 120), audio("aac", 2, "LC")), unknown, VideoWay::Encode,
         AudioWay::Copy, 2, "transcoding to MPEG-TS (HEVC converted to H.264, AAC copied)"},
        {"HEVC where the list takes it: copied", "video/mp2t",
         media(video("hevc", "Main 10", 150, "yuv420p10le"), audio("aac", 2, "LC")), hevc_tv,
         VideoWay::Copy, AudioWay::Copy, 2, "remuxing to MPEG-TS (HEVC copied, AAC copied)"},
        {"H.264 High 10: encoded", "video/mp2t",
         media(video("h264", "High 10", 41, "yuv420p10le"), audio("aac", 2, "LC")), unknown,
         VideoWay::Encode, AudioWay::Copy, 2,
         "transcoding to MPEG-TS (H.264 High 10 converted to H.264, AAC copied)"},
        {"H.264 level 5.1: encoded", "video/mp2t",
         media(video("h264", "High", 51), audio("aac", 2, "LC")), unknown, VideoWay::Encode,
         AudioWay::Copy, 2,
         "transcoding to MPEG-TS (H.264 level 5.1 converted to H.264, AAC copied)"},
        {"4:4:4: encoded", "video/mp2t",
         media(video("h264", "High 4:4:4 Predictive", 30, "yuv444p"), audio("mp3", 2)), unknown,
         VideoWay::Encode, AudioWay::Copy, 2,
         "transcoding to MPEG-TS (H.264 High 4:4:4 Predictive converted to H.264, MP3 copied)"},
        {"no audio", "video/mp2t", media(video("h264", "High", 41), std::nullopt), unknown,
         VideoWay::Copy, AudioWay::Drop, 2, "remuxing to MPEG-TS (H.264 copied)"},
        {"FLV takes AAC and MP3 only", "video/x-flv",
         media(video("h264", "High", 41), audio("ac3", 2)), ac3_tv, VideoWay::Copy, AudioWay::Aac,
         2, "remuxing to FLV (H.264 copied, AC-3 converted to AAC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty braces stand for a hardware encoder with no device, which is why
        // hardware_device must come back empty below.
        auto got = choose_transcode(c.type, c.streams, c.sink, {});
        EXPECT_EQ(got.media_type, c.type);
        EXPECT_EQ(got.settings.format, utils::transcode_format_of(c.type));
        EXPECT_EQ(got.settings.video, c.video);
        EXPECT_EQ(got.settings.audio, c.audio);
        // The channel count has a meaning only when audio is encoded, so copied and dropped audio
        // is left out of this check.
        if (c.audio == AudioWay::Aac || c.audio == AudioWay::Ac3) {
            EXPECT_EQ(got.settings.audio_channels, c.channels);
        }
        EXPECT_EQ(got.settings.hardware_device, "");
        EXPECT_EQ(got.reason, c.reason);
    }
}

// A renderer whose profile targets AC-3 takes it where it told no list; a list it told decides.
TEST(TranscodePlan, AProfilesAc3TargetCountsWhereTheRendererToldNoList) {
    const auto surround = media(video("h264", "High", 41), audio("dts", 6));
    const auto dolby = media(video("h264", "High", 41), audio("ac3", 6));
    // `ac3_target` is what the renderer's profile prefers, `sink` what the renderer itself listed;
    // the rows show which of them wins.
    struct Case {
        const char* name;
        utils::MediaStreams streams;
        std::optional<soapcalls::SinkProtocols> sink;
        bool ac3_target;
        AudioWay audio;
        std::string reason;
    };
    // The first and third rows differ only in the target, which moves six-channel DTS from AC-3
    // 5.1 to AAC stereo. The last row sets the target as well, but its list names video/mpeg
    // alone, so the target is ignored and the audio becomes AAC.
    const Case cases[] = {
        {"no list, AC-3 target: 5.1 to AC-3", surround, std::nullopt, true, AudioWay::Ac3,
         "remuxing to MPEG-TS (H.264 copied, DTS converted to AC-3 5.1)"},
        {"no list, AC-3 target: AC-3 copied", dolby, std::nullopt, true, AudioWay::Copy,
         "remuxing to MPEG-TS (H.264 copied, AC-3 copied)"},
        {"no list, AAC target", surround, std::nullopt, false, AudioWay::Aac,
         "remuxing to MPEG-TS (H.264 copied, DTS 6 channels converted to AAC)"},
        {"a list without AC-3 decides", surround, list("http-get:*:video/mpeg:*"), true,
         AudioWay::Aac, "remuxing to MPEG-TS (H.264 copied, DTS 6 channels converted to AAC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = choose_transcode("video/mpeg", c.streams, c.sink, {}, false, c.ac3_target);
        EXPECT_EQ(got.settings.audio, c.audio);
        EXPECT_EQ(got.reason, c.reason);
    }
}

TEST(TranscodePlan, NothingReadAheadIsConvertedWhole) {
    // With no stream description nothing can be judged fit to copy, so both streams are converted
    // with the default settings, and the sentence says "the video" and "the audio" in place of
    // codec names.
    auto got = choose_transcode("video/mp2t", std::nullopt, std::nullopt, {});
    EXPECT_EQ(got.settings, utils::default_settings(TranscodeFormat::MpegTs));
    EXPECT_EQ(got.reason,
              "transcoding to MPEG-TS (the video converted to H.264, the audio converted to AAC)");
}

TEST(TranscodePlan, AHardwareEncoderEncodesOnlyWhatMustBeEncoded) {
    // A device path that is not empty selects the hardware encoder; the note is for a probe that
    // found none.
    const utils::HardwareEncoder vaapi{.device = "/dev/dri/renderD128", .note = ""};
    auto encoded = choose_transcode(
        "video/mp2t", media(video("vp9", "Profile 0", 0), audio("opus", 2)), std::nullopt, vaapi);
    EXPECT_EQ(encoded.settings.hardware_device, "/dev/dri/renderD128");
    // The 24 comes from the video helper: the source's frame rate is carried into the settings
    // when the video is encoded.
    EXPECT_DOUBLE_EQ(encoded.settings.frame_rate, 24);
    EXPECT_EQ(encoded.reason,
              "transcoding to MPEG-TS (VP9 converted to H.264 (h264_vaapi), Opus converted to "
              "AAC)");
    auto copied = choose_transcode("video/mp2t", media(video("h264", "High", 41), audio("dts", 2)),
                                   std::nullopt, vaapi);
    // The same encoder is on offer, yet H.264 that can be copied stays a copy, and the sentence
    // does not mention h264_vaapi.
    EXPECT_EQ(copied.settings.video, VideoWay::Copy);
    EXPECT_EQ(copied.reason, "remuxing to MPEG-TS (H.264 copied, DTS converted to AAC)");
    // A probe that failed leaves software, and says why where it matters.
    const utils::HardwareEncoder failed{.device = "", .note = "the note"};
    // VP9 has to be encoded, so the note follows the sentence after a semicolon. The H.264 source
    // below is copied, no encoder is needed, and the note is left out.
    EXPECT_EQ(choose_transcode("video/mp2t", media(video("vp9", "", 0), std::nullopt), std::nullopt,
                               failed)
                  .reason,
              "transcoding to MPEG-TS (VP9 converted to H.264); the note");
    EXPECT_EQ(choose_transcode("video/mp2t", media(video("h264", "High", 41), std::nullopt),
                               std::nullopt, failed)
                  .reason,
              "remuxing to MPEG-TS (H.264 copied)");
}

TEST(TranscodePlan, AudioFilesBecomeWhatTheRendererLists) {
    // `type` goes in and `media_type` comes out. They differ for audio/L16, where the rate and
    // channel count are added to the type.
    struct Case {
        std::string type;  // what plan_media chose
        std::string codec;
        int rate;
        TranscodeFormat format;
        std::string media_type, reason;
    };
    // The L16 rows show how the rate is settled: 48000 Hz is kept, while 22050 Hz is raised to
    // 44100, and the announced type must carry the resulting rate. The MP3 and AAC types come back
    // unchanged.
    const Case cases[] = {
        {"audio/mpeg", "flac", 44100, TranscodeFormat::Mp3, "audio/mpeg", "converting FLAC to MP3"},
        {"audio/aac", "opus", 48000, TranscodeFormat::Adts, "audio/aac", "converting Opus to AAC"},
        {"audio/L16", "alac", 48000, TranscodeFormat::L16, "audio/L16;rate=48000;channels=2",
         "converting ALAC to LPCM"},
        {"audio/L16", "wmav2", 22050, TranscodeFormat::L16, "audio/L16;rate=44100;channels=2",
         "converting WMA to LPCM"},
        {"audio/mpeg", "vorbis", 44100, TranscodeFormat::Mp3, "audio/mpeg",
         "converting Vorbis to MP3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        auto a = audio(c.codec, 2);
        // The rate has to be set before media() is called, since that call takes a copy of the
        // stream.
        a.sample_rate = c.rate;
        auto got = choose_transcode(c.type, media(std::nullopt, a), std::nullopt, {});
        EXPECT_EQ(got.settings.format, c.format);
        // The source has no video, so the video side must be Drop rather than left at an encoding
        // default.
        EXPECT_EQ(got.settings.video, VideoWay::Drop);
        EXPECT_EQ(got.media_type, c.media_type);
        EXPECT_EQ(got.reason, c.reason);
    }
}

}  // namespace
}  // namespace velza::cast
