#pragma once
// Where the renderer is in the media, and moving it there: the time values of AVTransport
// (H+:MM:SS with an optional fraction), the answers of GetPositionInfo and
// GetCurrentTransportActions, and the rules a seek target follows. Pure functions: a renderer's
// answer is outside input, so every reader here takes any bytes and gives a value or an error,
// never a nonsense time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velza::soapcalls {

// The longest time a renderer may report and still be believed: longer answers (a counter that
// wrapped, a duration of "99999999:00:00") read as unknown.
inline constexpr std::chrono::seconds kLongestMediaTime = std::chrono::hours(10'000);

// A time value of AVTransport: H+:MM:SS, optionally followed by "." and fraction digits (or the
// F0/F1 form ".1/25"), white space around it ignored. The fraction is dropped. Unknown
// (nullopt): "NOT_IMPLEMENTED", empty text, "0:00:00", anything malformed or negative, and
// times past kLongestMediaTime.
[[nodiscard]] std::optional<std::chrono::seconds> parse_media_time(std::string_view text);

// The Target of a REL_TIME seek and the text the front ends show: H:MM:SS ("0:01:05",
// "12:00:00"); negative times are written as 0:00:00.
[[nodiscard]] std::string format_media_time(std::chrono::seconds t);

// What GetPositionInfo tells: the position in the current track and the track's length, each
// unknown when the renderer does not say, and the URI of the track it plays (empty when it does
// not say): which of two streams of ours the RelTime counts in.
struct PositionInfo {
    std::optional<std::chrono::seconds> rel_time;
    std::optional<std::chrono::seconds> track_duration;
    std::string track_uri;
    bool operator==(const PositionInfo&) const = default;
};

// The answer halves of get_position_info and get_current_transport_actions. A SOAP
// fault is an error ("GetPositionInfoSoapCall fault: <description>"), as is a body that does
// not decode ("GetPositionInfoSoapCall XML Decode error: ..."); the actions answer reads the same
// way under "GetCurrentTransportActionsSoapCall".
[[nodiscard]] Result<PositionInfo> parse_position_answer(std::string_view body);
[[nodiscard]] Result<std::string> parse_transport_actions_answer(std::string_view body);
// The TransportState of a GetTransportInfoResponse, read the same way under
// "GetTransportInfoSoapCall".
[[nodiscard]] Result<std::string> parse_transport_info_answer(std::string_view body);

// Whether a call's error means that the renderer did not answer at all (no connection, a
// time-out, a hang-up) rather than that it answered no: the calls name that step
// "... Do POST error". The difference is what tells a renderer that is gone from one that merely
// cannot do what was asked.
[[nodiscard]] bool is_no_answer(const Error& err);

// Whether a CurrentTransportActions value (a comma-separated list, "Play,Stop,Seek") holds Seek.
// Names are compared as renderers write them, but without regard to case and white space
// ("X_DLNA_SeekTime" is not Seek).
[[nodiscard]] bool actions_allow_seek(std::string_view actions);

// Where a seek by `delta` from `now` lands: never below 0, and never past the duration when it
// is known.
[[nodiscard]] std::chrono::seconds seek_target(std::chrono::seconds now, std::chrono::seconds delta,
                                               std::optional<std::chrono::seconds> duration);

}  // namespace velza::soapcalls
