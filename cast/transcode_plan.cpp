// The per-stream choice of a transcoded cast.

#include "cast/transcode_plan.h"

#include <algorithm>
#include <map>

#include "base/process.h"
#include "base/text.h"

namespace velza::cast {

namespace {

using utils::AudioWay;
using utils::TranscodeFormat;
using utils::VideoWay;

// Compares whole strings, case included. A list that is unknown and a list without the type both
// give false, so a caller that must tell the two apart has to look at `sink` itself, as
// choose_transcode does for AC-3.
bool lists_type(const std::optional<soapcalls::SinkProtocols>& sink,
                std::initializer_list<std::string_view> types) {
    if (!sink) {
        return false;
    }
    return std::any_of(sink->types.begin(), sink->types.end(), [&](const std::string& t) {
        return std::find(types.begin(), types.end(), t) != types.end();
    });
}

// Unlike the types, a profile matches on any part of its name: "HEVC" is found wherever it stands
// in a longer profile name.
bool lists_profile(const std::optional<soapcalls::SinkProtocols>& sink, std::string_view part) {
    if (!sink) {
        return false;
    }
    return std::any_of(sink->profiles.begin(), sink->profiles.end(),
                       [&](const std::string& p) { return p.find(part) != std::string::npos; });
}

// Either sign is enough: one of the three types, or a profile with AC3 in its name. Without a list
// the answer is no.
bool takes_ac3(const std::optional<soapcalls::SinkProtocols>& sink) {
    return lists_type(sink, {"audio/vnd.dolby.dd-raw", "audio/ac3", "audio/x-ac3"}) ||
           lists_profile(sink, "AC3");
}

// A pixel format that was not read passes, so a copy is not refused for want of it. yuvj420p is
// the full-range form of the same 8-bit layout; "yuv420p10le", for one, is turned down.
bool eight_bit_420(const utils::MediaStream& v) {
    return v.pixel_format.empty() || v.pixel_format == "yuv420p" || v.pixel_format == "yuvj420p";
}

// Why the video cannot be copied into `format`; "" when it can.
std::string video_refusal(const utils::MediaStream& v, TranscodeFormat format,
                          const std::optional<soapcalls::SinkProtocols>& sink) {
    const std::string name = codec_display_name(v.codec);
    // H.264 is judged by its own profile, level and pixel format alone; neither the container nor
    // the renderer's list is asked.
    if (v.codec == "h264") {
        static const char* kProfiles[] = {"Baseline", "Constrained Baseline", "Main", "High"};
        // The whole name must match, so "High 10" is not taken for "High". An empty profile is
        // refused too, where an empty pixel format is let through.
        if (std::find(std::begin(kProfiles), std::end(kProfiles), v.profile) ==
            std::end(kProfiles)) {
            return name + " " +
                   (v.profile.empty() ? std::string("of an unknown profile") : v.profile);
        }
        // Level 4.2 is the highest that the DLNA HD profiles and most televisions take.
        if (v.level > 42) {
            // The level is held as ten times its number: 51 is told as "5.1", while 42 still
            // passes the check above.
            return name + " level " + std::to_string(v.level / 10) + "." +
                   std::to_string(v.level % 10);
        }
        if (!eight_bit_420(v)) {
            return name + " " + v.pixel_format;
        }
        return "";
    }
    // Other codecs are copied only into MPEG-TS and only when the renderer's list names them. With
    // no list both helpers say no, and the video is encoded.
    if (format == TranscodeFormat::MpegTs) {
        if (v.codec == "hevc" &&
            (lists_type(sink, {"video/hevc", "video/h265"}) || lists_profile(sink, "HEVC"))) {
            return "";
        }
        if (v.codec == "mpeg2video" &&
            (lists_profile(sink, "MPEG_TS") || lists_profile(sink, "MPEG_PS"))) {
            return "";
        }
    }
    // The name alone is the reason. It is never empty, even for an unnamed codec ("unknown"), so
    // it cannot be mistaken for the "" that means copy.
    return name;
}

// Whether the audio goes into `format` as it is.
bool audio_taken(const utils::MediaStream& a, TranscodeFormat format, bool ac3) {
    // AAC is copied only as LC, or with no profile read, and in at most two channels; 5.1 AAC goes
    // on to be converted.
    if (a.codec == "aac") {
        return (a.profile.empty() || a.profile == "LC") && a.channels <= 2;
    }
    if (a.codec == "mp3") {
        return true;
    }
    return format == TranscodeFormat::MpegTs && a.codec == "ac3" && ac3;
}

std::string container_name(TranscodeFormat format) {
    return format == TranscodeFormat::Flv ? "FLV" : "MPEG-TS";
}

// `ac3`: the renderer takes AC-3 (its list says so, or its profile where the list says nothing).
std::string audio_choice(const std::optional<utils::MediaStream>& audio, TranscodeFormat format,
                         bool ac3, utils::TranscodeSettings& settings) {
    if (!audio) {
        // The empty answer makes choose_transcode leave the audio out of its sentence, comma
        // included.
        settings.audio = AudioWay::Drop;
        return "";
    }
    const std::string name = codec_display_name(audio->codec);
    if (audio_taken(*audio, format, ac3)) {
        settings.audio = AudioWay::Copy;
        return name + " copied";
    }
    // Audio that can be copied has already returned, so this takes multichannel sources such as
    // DTS, or AAC 5.1. Eight channels are brought down to 6 and told as "5.1"; four stay four,
    // told as "4 channels".
    if (format == TranscodeFormat::MpegTs && audio->channels > 2 && ac3) {
        settings.audio = AudioWay::Ac3;
        settings.audio_channels = std::min(audio->channels, 6);
        return name + " converted to AC-3 " +
               (settings.audio_channels == 6
                    ? "5.1"
                    : std::to_string(settings.audio_channels) + " channels");
    }
    settings.audio = AudioWay::Aac;
    // Always stereo, whatever the source has: DTS with 6 channels is told as "DTS 6 channels
    // converted to AAC", and mono is set to two channels as well.
    settings.audio_channels = 2;
    return name + (audio->channels > 2 ? " " + std::to_string(audio->channels) + " channels" : "") +
           " converted to AAC";
}

TranscodeChoice choose_audio_file(const std::string& media_type,
                                  const std::optional<utils::MediaStreams>& streams) {
    TranscodeChoice c;
    c.media_type = media_type;
    std::string lower(media_type);
    // Lowered only for the comparisons below; an AAC type is announced as the caller spelled it.
    // The unsigned char matters because std::tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string target;
    if (lower.starts_with("audio/l16")) {
        c.settings = utils::default_settings(TranscodeFormat::L16);
        const int rate = streams && streams->audio ? streams->audio->sample_rate : 0;
        // 48000 is kept; any other rate, or one not read, becomes 44100. The type is then built
        // from the same setting, so the announced rate and the converted one agree.
        c.settings.sample_rate = rate == 48000 ? 48000 : 44100;
        c.media_type = "audio/L16;rate=" + std::to_string(c.settings.sample_rate) + ";channels=2";
        target = "LPCM";
    } else if (lower == "audio/aac" || lower == "audio/x-aac" || lower == "audio/aac-adts") {
        c.settings = utils::default_settings(TranscodeFormat::Adts);
        target = "AAC";
    } else {
        // Whatever is neither L16 nor AAC lands here, and the announced type changes with it:
        // "audio/flac" comes out as "audio/mpeg".
        c.settings = utils::default_settings(TranscodeFormat::Mp3);
        c.media_type = "audio/mpeg";
        target = "MP3";
    }
    const std::string from = streams && streams->audio ? codec_display_name(streams->audio->codec)
                                                       : std::string("the audio");
    c.reason = "converting " + from + " to " + target;
    return c;
}

}  // namespace

std::string codec_display_name(const std::string& codec) {
    static const std::map<std::string, std::string, std::less<>> kNames = {
        {"h264", "H.264"},     {"hevc", "HEVC"},
        {"vp8", "VP8"},        {"vp9", "VP9"},
        {"av1", "AV1"},        {"mpeg2video", "MPEG-2"},
        {"mpeg4", "MPEG-4"},   {"msmpeg4v3", "MPEG-4"},
        {"vc1", "VC-1"},       {"wmv3", "WMV"},
        {"theora", "Theora"},  {"aac", "AAC"},
        {"ac3", "AC-3"},       {"eac3", "E-AC-3"},
        {"dts", "DTS"},        {"truehd", "TrueHD"},
        {"opus", "Opus"},      {"vorbis", "Vorbis"},
        {"flac", "FLAC"},      {"mp3", "MP3"},
        {"mp2", "MP2"},        {"alac", "ALAC"},
        {"wmav1", "WMA"},      {"wmav2", "WMA"},
        {"wmapro", "WMA Pro"}, {"wmalossless", "WMA Lossless"},
    };
    // Codecs outside the table are still told: "pcm_s16le" as "PCM", others by their raw name, and
    // an empty one as "unknown".
    if (auto it = kNames.find(codec); it != kNames.end()) {
        return it->second;
    }
    if (codec.starts_with("pcm_")) {
        return "PCM";
    }
    return codec.empty() ? std::string("unknown") : codec;
}

TranscodeChoice choose_transcode(const std::string& media_type,
                                 const std::optional<utils::MediaStreams>& streams,
                                 const std::optional<soapcalls::SinkProtocols>& sink,
                                 const utils::HardwareEncoder& hardware, bool burn_in,
                                 bool ac3_where_unlisted) {
    // Audio types leave before a container is chosen; the renderer's list, the encoder and burn-in
    // have no say in them.
    if (media_type.starts_with("audio/") || media_type.starts_with("Audio/")) {
        return choose_audio_file(media_type, streams);
    }
    TranscodeChoice c;
    c.media_type = media_type;
    const TranscodeFormat format = utils::transcode_format_of(media_type);
    c.settings = utils::default_settings(format);
    const std::string container = container_name(format);
    // Does more than word the sentence: it switches the settings to encoding, so it may be called
    // only once a copy is ruled out. A frame rate that is missing or zero leaves the default in
    // place.
    auto encode = [&](const std::string& why) {
        c.settings.video = VideoWay::Encode;
        c.settings.hardware_device = hardware.device;
        if (streams && streams->video && streams->video->frame_rate > 0) {
            c.settings.frame_rate = streams->video->frame_rate;
        }
        std::string line = why + " converted to H.264";
        line += hardware.device.empty() ? "" : " (h264_vaapi)";
        return line;
    };
    // Also taken when the streams were read but hold no video. The audio settings then stay as
    // default_settings gave them.
    if (!streams || !streams->video) {
        // Nothing read ahead: what every renderer that takes the container takes.
        c.reason = "transcoding to " + container + " (" + encode("the video") +
                   ", the audio converted to AAC)";
    } else {
        std::string refusal = video_refusal(*streams->video, format, sink);
        // Drawing needs decoded frames, so burn-in overrules a possible copy. A refusal already
        // found is kept, as it forces the encode anyway and names the codec's own reason.
        if (refusal.empty() && burn_in) {
            refusal = codec_display_name(streams->video->codec) + " (subtitles drawn in)";
        }
        std::string video_part;
        if (refusal.empty()) {
            c.settings.video = VideoWay::Copy;
            video_part = codec_display_name(streams->video->codec) + " copied";
        } else {
            video_part = encode(refusal);
        }
        // `ac3_where_unlisted` counts only without a list; a list that lacks AC-3 overrules it.
        const bool ac3 = takes_ac3(sink) || (!sink && ac3_where_unlisted);
        const std::string audio_part = audio_choice(streams->audio, format, ac3, c.settings);
        // The word follows the video alone: copied video with converted audio is still told as
        // "remuxing".
        c.reason = std::string(refusal.empty() ? "remuxing" : "transcoding") + " to " + container +
                   " (" + video_part + (audio_part.empty() ? "" : ", " + audio_part) + ")";
    }
    // The encoder's note is told only when the video is encoded, since a copy never uses the
    // encoder.
    if (c.settings.video == VideoWay::Encode && !hardware.note.empty()) {
        c.reason += "; " + hardware.note;
    }
    return c;
}

Result<TranscodeChoice> plan_transcode(const PreparedMedia& media, const std::string& media_type,
                                       const std::optional<soapcalls::SinkProtocols>& sink,
                                       bool burn_in, bool ac3_where_unlisted) {
    // Looked for first, so that a missing ffmpeg is reported before any time goes into reading the
    // media. Only its presence counts here; the path found is not kept.
    if (auto ffmpeg = find_executable("ffmpeg"); !ffmpeg) {
        return fail_wrap("transcoding " + media.name, ffmpeg.error());
    }
    std::optional<utils::MediaStreams> streams;
    std::string source;
    if (auto* path = std::get_if<std::string>(&media.value)) {
        source = *path;
    } else if (auto* remote = std::get_if<httphandlers::RemoteMedia>(&media.value);
               remote && remote->ranges) {
        source = remote->url;
    }
    // Media that is neither a file nor a URL with ranges leaves `source` empty and `streams`
    // unset, which choose_transcode answers by converting. A probe that was tried and failed is
    // different: it ends the plan with its error.
    if (!source.empty()) {
        auto read = utils::probe_media(source);
        if (!read) {
            return std::unexpected(read.error());
        }
        streams = std::move(*read);
    }
    auto choice = choose_transcode(media_type, streams, sink, utils::hardware_encoder(), burn_in,
                                   ac3_where_unlisted);
    if (streams && streams->duration && *streams->duration > 0) {
        // The fraction is cut off, not rounded: 5399.8 seconds become 5399. An unknown or zero
        // length leaves `duration` unset.
        choice.duration = std::chrono::seconds(static_cast<long long>(*streams->duration));
    }
    return choice;
}

}  // namespace velza::cast
