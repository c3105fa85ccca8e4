// Fuzz target: the answer to GetProtocolInfo, whose Sink list a renderer writes as it likes, and
// the media plan a cast makes of it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "soapcalls/sink_protocols.h"
#include "utils/transcoding.h"

using velza::fuzz::require;

namespace {

// A type as the list keeps it: not empty, lower case, without parameters or blanks around it.
bool kept_shape(const std::string& type) {
    if (type.empty() || type.find(';') != std::string::npos ||
        std::isspace(static_cast<unsigned char>(type.front())) ||
        std::isspace(static_cast<unsigned char>(type.back()))) {
        return false;
    }
    for (char c : type) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void check(const velza::soapcalls::SinkProtocols& sink) {
    for (const auto& type : sink.types) {
        require(kept_shape(type));
        require(sink.accepts(type));  // a listed type is taken
    }
    const std::optional<velza::soapcalls::SinkProtocols> known(sink);
    for (const char* source : {"video/x-matroska", "video/mp4", "audio/mpeg", "image/jpeg"}) {
        for (bool transcode : {false, true}) {
            auto plan = velza::soapcalls::plan_media(source, transcode, known);
            if (plan.transcode && std::string_view(source).starts_with("audio/")) {
                // An audio file is converted only to a type the list takes and it lacks.
                require(sink.accepts(plan.media_type) && !sink.accepts(source));
                require(plan.unlisted_type.empty());
            } else if (plan.transcode) {
                // Only what ffmpeg writes is announced: FLV, or a type of MPEG-TS.
                require(plan.media_type == velza::utils::kFlvMediaType ||
                        velza::utils::is_mpeg_ts_type(plan.media_type));
                require(plan.unlisted_type.empty());
            } else {
                require(plan.media_type == source);
                require(plan.unlisted_type.empty() || plan.unlisted_type == source);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto answer = velza::soapcalls::parse_protocol_info_answer(body);
    if (answer) {
        check(*answer);
    } else {
        require(answer.error().message().starts_with("GetProtocolInfo XML Decode error: "));
    }
    // The list on its own, as the Sink value holds it after unescaping.
    check(velza::soapcalls::parse_sink_protocols(body));
    return 0;
}
