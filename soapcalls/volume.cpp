// Mute and volume on the renderer's RenderingControl service. A SOAP fault or an error status is
// not a failure here: the Set calls ignore the answer and the Get calls only fail when it does
// not decode, so the caller decides what to show.

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/quote.h"
#include "base/xml.h"
#include "soapcalls/rendering_control.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"

namespace velza::soapcalls {

namespace {

// One exchange; the answer body, whatever the status.
Result<std::string> rendering_call(const std::string& rendering_control_url, const std::string& op,
                                   SoapAction action, Result<std::string> body) {
    // One try and no overall time-out, but a renderer that takes the request and then stays
    // silent must not hold the caller (the terminal's status display, the desktop's mute poll)
    // for ever: the same bound on silence as Play and Pause.
    auto answer = soap_call(rendering_control_url, action, std::move(body),
                            CallBounds{.silence = std::chrono::seconds(30)}, steps_of(op));
    if (!answer) {
        return fail(answer.error());
    }
    return std::move(answer->body);
}

}  // namespace

Result<std::string> get_mute(const std::string& rendering_control_url) {
    auto body = rendering_call(rendering_control_url, "GetMuteSoapCall", SoapAction::GetMute,
                               get_mute_soap_build());
    if (!body) {
        return fail(body.error());
    }
    return parse_mute_answer(*body);
}

Result<std::string> parse_mute_answer(std::string_view body) {
    auto doc = parse_xml_root(body, "Envelope");
    if (!doc) {
        return fail_wrap("GetMuteSoapCall XML Decode error", doc.error());
    }
    return element_text(child_path(doc->root(), {"Body", "GetMuteResponse", "CurrentMute"}));
}

Result<int> get_volume(const std::string& rendering_control_url, const VolumeRange& range) {
    auto body = rendering_call(rendering_control_url, "GetVolumeSoapCall", SoapAction::GetVolume,
                               get_volume_soap_build());
    if (!body) {
        return fail(body.error());
    }
    return parse_volume_answer(*body, range);
}

Result<int> parse_volume_answer(std::string_view body, const VolumeRange& range) {
    auto doc = parse_xml_root(body, "Envelope");
    if (!doc) {
        return fail_wrap("GetVolumeSoapCall XML Decode error", doc.error());
    }
    std::string text =
        element_text(child_path(doc->root(), {"Body", "GetVolumeResponse", "CurrentVolume"}));
    // A decimal integer with an optional sign, nothing around it.
    std::string_view digits = text;
    bool plus = digits.starts_with('+');
    if (plus) {
        digits.remove_prefix(1);
    }
    long long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    bool syntax = !digits.empty() && !(plus && digits.starts_with('-')) &&
                  end == digits.data() + digits.size() && ec != std::errc::invalid_argument;
    if (!syntax) {
        return fail_wrap("GetVolumeSoapCall failed to parse volume value",
                         Error("parsing " + quote(text) + ": invalid syntax"));
    }
    if (ec == std::errc::result_out_of_range || n > INT_MAX) {
        return fail_wrap("GetVolumeSoapCall failed to parse volume value",
                         Error("parsing " + quote(text) + ": value out of range"));
    }
    return range.clamp(n);
}

int stepped_volume(int current, int step, const VolumeRange& range) {
    return range.clamp(static_cast<long long>(current) + step);
}

Status set_mute(const std::string& rendering_control_url, const std::string& number) {
    auto body = rendering_call(rendering_control_url, "SetMuteSoapCall", SoapAction::SetMute,
                               set_mute_soap_build(number));
    if (!body) {
        return fail(body.error());
    }
    return {};
}

Status set_volume(const std::string& rendering_control_url, const std::string& v) {
    // The messages carry the set_mute prefix: callers and users have always seen that.
    auto body = rendering_call(rendering_control_url, "SetMuteSoapCall", SoapAction::SetVolume,
                               set_volume_soap_build(v));
    if (!body) {
        return fail(body.error());
    }
    return {};
}

}  // namespace velza::soapcalls
