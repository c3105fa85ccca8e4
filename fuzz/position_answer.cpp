// Fuzz target: the answers to GetPositionInfo and GetCurrentTransportActions, and a
// RenderingControl service description's Volume range, all written by the renderer as it likes.
// Whatever arrives, a time read is either unknown or a real time inside the believable span, a
// range is a real range, and errors carry their operation's name.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "soapcalls/description.h"
#include "soapcalls/position.h"

namespace {

void check_time(const std::optional<std::chrono::seconds>& t) {
    if (t && (*t <= std::chrono::seconds::zero() || *t > velza::soapcalls::kLongestMediaTime)) {
        __builtin_trap();
    }
    if (t && velza::soapcalls::parse_media_time(velza::soapcalls::format_media_time(*t)) != *t) {
        __builtin_trap();  // what is shown reads back as the same time
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    using namespace velza::soapcalls;
    check_time(parse_media_time(body));
    auto pos = parse_position_answer(body);
    if (pos) {
        check_time(pos->rel_time);
        check_time(pos->track_duration);
    } else if (pos.error().message().rfind("GetPositionInfoSoapCall ", 0) != 0) {
        __builtin_trap();
    }
    auto actions = parse_transport_actions_answer(body);
    if (actions) {
        (void)actions_allow_seek(*actions);
    } else if (actions.error().message().rfind("GetCurrentTransportActionsSoapCall ", 0) != 0) {
        __builtin_trap();
    }
    auto range = volume_range_from_scpd(body);
    if (range.min < 0 || range.min >= range.max || range.max > 65535 ||
        range.clamp(INT64_MAX) != range.max || range.clamp(INT64_MIN) != range.min) {
        __builtin_trap();
    }
    return 0;
}
