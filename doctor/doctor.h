#pragma once
// `velza -doctor`: a report on one renderer and this machine that a person can read and paste
// into a bug report, so that "why does my TV not play it" has an answer. It tells the network
// side (interfaces, the address Velza would serve on and the route behind it, the firewall), the
// renderer (who it is, the profile it gets and the user's override of it, what it says it plays,
// its volume, mute, transport state, position and seek), and for a media file what a cast would
// do with it. Each thing that would keep a cast from working is a line "  problem: ..."; the last
// line counts them: "doctor: N problems found".
//
// The doctor sends no media and changes nothing on the renderer: it reads its description and
// service descriptions and asks only the Get actions (GetProtocolInfo, GetVolume, GetMute,
// GetTransportInfo, GetPositionInfo, GetCurrentTransportActions). Whether the renderer seeks is
// judged from its AVTransport service description and its current actions, never by a Seek.
//
// Threads: the calling thread, which it blocks for each exchange with the renderer.

#include <ostream>
#include <string>

#include "devices/profile_overrides.h"

namespace velza::doctor {

struct DoctorRequest {
    std::string renderer_url;  // the renderer's device description
    std::string media_file{};  // -v: a local file to judge ("" for none)
    std::string media_url{};   // -u: a URL to judge, when no file is given
    std::string overrides_file = devices::overrides_path();
};

// Writes the report to `out`, ending with "doctor: N problems found"; gives N.
[[nodiscard]] int run_doctor(const DoctorRequest& request, std::ostream& out);

// The report's last line.
[[nodiscard]] std::string problems_line(int problems);

}  // namespace velza::doctor
