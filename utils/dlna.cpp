#include "utils/dlna.h"

#include <array>
#include <cstdio>

#include "utils/media_types.h"

namespace velza::utils {

const std::map<std::string, std::string>& dlna_profiles() {
    static const std::map<std::string, std::string> profiles{
        {"video/x-mkv", "MATROSKA"},
        {"video/x-matroska", "MATROSKA"},
        {"video/x-msvideo", "AVI"},
        {"video/mpeg", "MPEG1"},
        {"video/vnd.dlna.mpeg-tts", "MPEG1"},
        {"video/mp4", "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/quicktime", "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/x-m4v", "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/3gpp", "AVC_MP4_MP_SD_AAC_MULT5"},
        {"video/x-ms-wmv", "WMVHIGH_FULL"},
        {"audio/mpeg", "MP3"},
        {"image/jpeg", "JPEG_LRG"},
        {"image/png", "PNG_LRG"},
    };
    return profiles;
}

std::string default_streaming_flags() {
    // Bits 24, 22, 21 and 20 of the primary flags word.
    constexpr unsigned kPrimaryFlags = 0x01700000;
    char buf[33];
    std::snprintf(buf, sizeof buf, "%.8x%.24x", kPrimaryFlags, 0u);
    return buf;
}

Result<std::string> build_content_features(const std::string& media_type, const std::string& seek,
                                           bool transcode) {
    return build_content_features(media_type, seek, transcode, FeatureParts{});
}

Result<std::string> build_content_features(const std::string& media_type, const std::string& seek,
                                           bool transcode, FeatureParts parts) {
    std::string out;
    // A transcoded stream is not the source's profile, and which profile ffmpeg's output meets
    // (they name sizes and rates) is not ours to promise: none is named.
    if (parts.profile_name && !media_type.empty() && !transcode) {
        const auto& profiles = dlna_profiles();
        if (auto it = profiles.find(media_type); it != profiles.end()) {
            out += "DLNA.ORG_PN=" + it->second + ";";
        }
    }
    if (seek != "00" && seek != "01" && seek != "10" && seek != "11") {
        return fail("invalid seek flag");
    }
    out += "DLNA.ORG_OP=" + seek + ";";
    out += transcode ? "DLNA.ORG_CI=1" : "DLNA.ORG_CI=0";
    if (parts.flags) {
        out += ";DLNA.ORG_FLAGS=" + default_streaming_flags();
    }
    return out;
}

namespace {

// Enough for every signature the sniffer knows, the tar header's magic included.
constexpr std::size_t kSniffLen = 261;

struct Messages {
    const char* read;
    const char* sniff;
};

Result<std::string> mime_details(ByteStream& src, const Messages& msg) {
    std::array<char, kSniffLen> buf{};
    // One read and no loop: whatever the first read brings is what gets classified, and the
    // rest of the buffer stays zero.
    auto n = src.read(buf.data(), buf.size());
    if (n && *n == 0) {
        n = fail("EOF");
    }
    if (!n) {
        src.close();
        return fail_wrap(msg.read, n.error());
    }
    auto kind = sniff_file_type(std::string_view(buf.data(), buf.size()));
    src.close();
    if (!kind) {
        return fail_wrap(msg.sniff, kind.error());
    }
    return kind->type + "/" + kind->subtype;
}

}  // namespace

Result<std::string> mime_type_of_file(ByteStream& file) {
    return mime_details(file,
                        {"getMimeDetailsFromFile error #2", "getMimeDetailsFromFile error #3"});
}

Result<std::string> mime_type_of_stream(ByteStream& stream) {
    return mime_details(stream,
                        {"getMimeDetailsFromStream error", "getMimeDetailsFromStream error  #2"});
}

}  // namespace velza::utils
