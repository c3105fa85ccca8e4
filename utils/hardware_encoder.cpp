// The VAAPI probe: the render nodes, ffmpeg's list of encoders, and a one-frame test encode.

#include "utils/hardware_encoder.h"

#include <algorithm>

#include "base/fs.h"
#include "utils/media_probe.h"

namespace velza::utils {

namespace {

// Limits each ffmpeg run by itself, not the probe as a whole: with two render nodes, the listing
// and two tests can take up to about 15 seconds.
constexpr std::chrono::milliseconds kProbeTime{5000};

}  // namespace

HardwareEncoder probe_hardware_encoder(const std::string& dri_dir) {
    HardwareEncoder found;
    auto names = list_dir(dri_dir);
    if (!names) {
        return found;
    }
    std::vector<std::string> nodes;
    for (const auto& name : *names) {
        if (name.starts_with("renderD")) {
            nodes.push_back(dri_dir + "/" + name);
        }
    }
    if (nodes.empty()) {
        return found;
    }
    // Text order makes the choice repeatable: when renderD128 and renderD129 both work, renderD128
    // is tested first and wins.
    std::sort(nodes.begin(), nodes.end());
    auto encoders = run_bounded("ffmpeg", {"-hide_banner", "-encoders"}, kProbeTime);
    // The spaces around the name keep a longer name that merely contains it from matching. A
    // failure here leaves the note empty, since no node has been tested yet.
    if (!encoders || encoders->status != 0 ||
        encoders->out.find(" h264_vaapi ") == std::string::npos) {
        return found;
    }
    // One frame through the encoder: a node and an encoder can both be there while the driver
    // cannot encode H.264 at all.
    std::string why;
    for (const auto& node : nodes) {
        auto test = run_bounded(
            "ffmpeg",
            {"-hide_banner", "-nostdin", "-loglevel", "error", "-vaapi_device", node, "-f", "lavfi",
             "-i", "testsrc=size=320x240:rate=25:duration=0.04", "-frames:v", "1", "-vf",
             "format=nv12,hwupload", "-c:v", "h264_vaapi", "-f", "null", "-"},
            kProbeTime);
        if (test && test->status == 0 && !test->timed_out) {
            found.device = node;
            found.note.clear();
            return found;
        }
        if (!test) {
            why = test.error().message();
        } else if (test->timed_out) {
            why = "no answer within " + std::to_string(kProbeTime.count() / 1000) + " seconds";
        } else {
            why = last_line(test->err);
            if (why.empty()) {
                why = "exit status " + std::to_string(test->status);
            }
        }
        // Each failed node overwrites the note, so the reason of the last one stays when none
        // works, while the empty device keeps the meaning of software encoding.
        found.note = "hardware encoder h264_vaapi on " + node + " failed its test (" + why +
                     "); encoding in software";
    }
    return found;
}

const HardwareEncoder& hardware_encoder() {
    // The language runs this initializer once even when several threads arrive together; the
    // others wait for it. A failed result is kept too, for the life of the process.
    static const HardwareEncoder found = probe_hardware_encoder("/dev/dri");
    return found;
}

}  // namespace velza::utils
