// The AVTransport calls and send_to_renderer, the one entry through which both front ends drive a
// renderer. Answers are examined for one thing only: a SOAP fault with a UPnP error code is the
// renderer's refusal, reported with its code and text (and never asked again); any other answer
// counts as heard.

#include <algorithm>
#include <array>
#include <utility>

#include "soapcalls/cast_record.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"

namespace velza::soapcalls {

namespace {

// Play and Pause wait this long for a word from a renderer that took the request.
constexpr std::chrono::seconds kActionSilence{30};

const CallSteps kActionSteps{.parse = "AVTransportActionSoapCall parse error",
                             .build = "AVTransportActionSoapCall action error",
                             .send = "AVTransportActionSoapCall Do POST error"};

// One bounded exchange whose answer counts: the body of a 2xx answer without a fault.
Result<std::string> query_call(const std::string& av_transport_control_url, const std::string& op,
                               SoapAction action, Result<std::string> body,
                               std::chrono::milliseconds bound) {
    CallBounds bounds{
        .connect = std::min<std::chrono::milliseconds>(bound, std::chrono::seconds(3)),
        .whole = bound};
    auto answer =
        soap_call(av_transport_control_url, action, std::move(body), bounds, steps_of(op));
    if (!answer) {
        return fail(answer.error());
    }
    if (auto fault = soap_fault_text(answer->body)) {
        return fail_wrap(op + " fault", Error(*fault));
    }
    if (!answer->success()) {
        return fail(op + " answer status " + answer->status_text);
    }
    return std::move(answer->body);
}

Result<std::string> transport_body(SoapAction action) {
    switch (action) {
        case SoapAction::Play:
            return play_soap_build();
        case SoapAction::Pause:
            return pause_soap_build();
        case SoapAction::Stop:
            return stop_soap_build();
        default:
            return std::string();
    }
}

// Play, Pause or Stop under `name`, with `body`: the one way all of them go out.
Status transport_action(const std::string& control_url, std::string_view name,
                        Result<std::string> body, const CallBounds& bounds,
                        const RefusalAccepted& accepted) {
    auto answer = soap_call(control_url, SoapService::AVTransport, name, std::move(body), bounds,
                            kActionSteps);
    if (!answer) {
        return fail(answer.error());
    }
    if (auto fault = answer->refusal(); fault && !(accepted && accepted(*fault))) {
        return fail_wrap("AVTransportActionSoapCall " + std::string(name) + " refused",
                         Error(fault->message()));
    }
    return {};
}

// SetAVTransportURI or SetNextAVTransportURI: its steps' errors under `op` ("op parse error",
// "op soap build error", "op Do POST error"), a refusal "op refused: <the fault>".
// `seen` hears a refusal's fault first, and may count it as done.
Status uri_call(const std::string& control_url, SoapAction action, Result<std::string> body,
                const CallBounds& bounds, const std::string& op, const RefusalAccepted& seen = {}) {
    auto answer = soap_call(control_url, action, std::move(body), bounds,
                            CallSteps{.parse = op + " parse error",
                                      .build = op + " soap build error",
                                      .send = op + " Do POST error"});
    if (!answer) {
        return fail(answer.error());
    }
    if (auto fault = answer->refusal(); fault && !(seen && seen(*fault))) {
        return fail_wrap(op + " refused", Error(fault->message()));
    }
    return {};
}

CallBounds action_bounds(bool stop, SteadyClock* clock) {
    // A lost Stop leaves the renderer playing after we went away; worth a few tries.
    if (stop) {
        return CallBounds{.retried = true, .clock = clock};
    }
    return CallBounds{.silence = kActionSilence};
}

}  // namespace

std::optional<TransportCommand> transport_command(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, TransportCommand>, 4> kWords = {{
        {"Play1", TransportCommand::Start},
        {"Play", TransportCommand::Play},
        {"Pause", TransportCommand::Pause},
        {"Stop", TransportCommand::Stop},
    }};
    for (const auto& [w, command] : kWords) {
        if (w == word) {
            return command;
        }
    }
    return std::nullopt;
}

Result<PositionInfo> CastRecord::get_position_info(std::chrono::milliseconds bound) {
    auto body = query_call(control_url(), "GetPositionInfoSoapCall", SoapAction::GetPositionInfo,
                           get_position_info_soap_build(), bound);
    if (!body) {
        return fail(body.error());
    }
    return parse_position_answer(*body);
}

Result<std::string> CastRecord::get_transport_info() {
    auto body = query_call(control_url(), "GetTransportInfoSoapCall", SoapAction::GetTransportInfo,
                           get_transport_info_soap_build(), std::chrono::seconds(4));
    if (!body) {
        return fail(body.error());
    }
    return parse_transport_info_answer(*body);
}

Status CastRecord::seek(std::chrono::seconds target) {
    // A seek into a long file can take a renderer a while (it may refetch and buffer).
    auto body = query_call(control_url(), "SeekSoapCall", SoapAction::Seek,
                           seek_soap_build(format_media_time(target)), std::chrono::seconds(15));
    if (!body) {
        return fail(body.error());
    }
    return {};
}

Result<std::string> CastRecord::get_current_transport_actions(std::chrono::milliseconds bound) {
    auto body = query_call(control_url(), "GetCurrentTransportActionsSoapCall",
                           SoapAction::GetCurrentTransportActions,
                           get_current_transport_actions_soap_build(), bound);
    if (!body) {
        return fail(body.error());
    }
    return parse_transport_actions_answer(*body);
}

MediaOffer CastRecord::offer() const {
    std::lock_guard lk(offer_mu_);
    if (offer_) {
        return *offer_;
    }
    return MediaOffer{.media_type = media_type, .transcode = transcode, .seekable = seekable};
}

void CastRecord::set_offer(MediaOffer offer) {
    std::lock_guard lk(offer_mu_);
    offer_ = std::move(offer);
}

Status CastRecord::replay_from(const std::string& url) {
    const CallBounds bounds{.connect = std::chrono::seconds(3), .whole = std::chrono::seconds(15)};
    const MediaOffer now = offer();
    auto answer =
        soap_call(control_url(), SoapAction::SetAVTransportURI,
                  set_av_transport_soap_build(url, now.media_type, subtitles_url, now.transcode,
                                              now.seekable, didl_style, now.form),
                  bounds,
                  CallSteps{.parse = "transcoded seek parse error",
                            .build = "transcoded seek soap build error",
                            .send = "transcoded seek Do POST error"});
    if (!answer) {
        return fail(answer.error());
    }
    // A renderer that refuses the new URI keeps playing the old stream: no seek happened.
    if (auto fault = answer->refusal()) {
        return fail_wrap("transcoded seek error",
                         wrap("setAVTransportSoapCall refused", Error(fault->message())));
    }
    // rygel starts a URI set while it plays on its own, and then refuses the Play with 701
    // ("Transition not available"): it is playing the new stream, which is all we asked for.
    auto played = transport_action(control_url(), action_name(SoapAction::Play), play_soap_build(),
                                   bounds, [this](const UpnpFault& fault) {
                                       return play_701_while_playing_is_start &&
                                              fault.code == kTransitionNotAvailable;
                                   });
    if (!played) {
        return fail_wrap("transcoded seek Play error", played.error());
    }
    return {};
}

Status CastRecord::set_next_av_transport_uri(const CastRecord& next) {
    const MediaOffer then = next.offer();
    return uri_call(
        control_url(), SoapAction::SetNextAVTransportURI,
        set_next_av_transport_soap_build(next.media_url, then.media_type, next.subtitles_url,
                                         then.transcode, then.seekable, next.didl_style),
        CallBounds{.connect = std::chrono::seconds(3), .whole = std::chrono::seconds(15)},
        "setNextAVTransportSoapCall");
}

Status CastRecord::set_av_transport_uri(const RefusalAccepted& seen) {
    const MediaOffer now = offer();
    return uri_call(control_url(), SoapAction::SetAVTransportURI,
                    set_av_transport_soap_build(media_url, now.media_type, subtitles_url,
                                                now.transcode, now.seekable, didl_style, now.form),
                    CallBounds{.retried = true, .clock = clock}, "setAVTransportSoapCall", seen);
}

Status CastRecord::send_transport_action(SoapAction action, const RefusalAccepted& accepted) {
    return transport_action(control_url(), action_name(action), transport_body(action),
                            action_bounds(action == SoapAction::Stop, clock), accepted);
}

Status CastRecord::send_transport_action(const std::string& word) {
    switch (transport_command(word).value_or(TransportCommand::Start)) {
        case TransportCommand::Play:
            return send_transport_action(SoapAction::Play);
        case TransportCommand::Pause:
            return send_transport_action(SoapAction::Pause);
        case TransportCommand::Stop:
            return send_transport_action(SoapAction::Stop);
        case TransportCommand::Start:
        case TransportCommand::Follow:
            break;
    }
    // A word that names no action goes out as it is, with an empty body.
    return transport_action(control_url(), word, std::string(), action_bounds(false, clock), {});
}

Status CastRecord::send_to_renderer(TransportCommand command) {
    SoapAction action = SoapAction::Play;
    switch (command) {
        case TransportCommand::Start:
            subscriptions_.open_renewals();
            if (auto st = subscribe(""); !st) {
                return fail_wrap("SendtoTV subscribe call error", st.error());
            }
            subscribe_rendering_control();
            if (auto st = set_av_transport_uri(); !st) {
                return fail_wrap("SendtoTV set AVT Transport error", st.error());
            }
            break;
        case TransportCommand::Play:
            break;
        case TransportCommand::Follow:
            subscriptions_.open_renewals();
            if (auto st = subscribe(""); !st) {
                return fail_wrap("SendtoTV subscribe call error", st.error());
            }
            return {};
        case TransportCommand::Pause:
            action = SoapAction::Pause;
            break;
        case TransportCommand::Stop:
            if (auto st = close_subscriptions(); !st) {
                return st;
            }
            action = SoapAction::Stop;
            break;
    }
    if (auto st = send_transport_action(action); !st) {
        return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
    }
    return {};
}

Status CastRecord::send_to_renderer(const std::string& word) {
    if (auto command = transport_command(word)) {
        return send_to_renderer(*command);
    }
    if (auto st = send_transport_action(word); !st) {
        return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
    }
    return {};
}

std::string CastRecord::control_url() const {
    std::lock_guard lk(urls_mu_);
    return av_transport_control_url;
}

std::string CastRecord::event_url() const {
    std::lock_guard lk(urls_mu_);
    return av_transport_event_url;
}

std::string CastRecord::rendering_url() const {
    std::lock_guard lk(urls_mu_);
    return rendering_control_url;
}

void CastRecord::move_services(const std::string& control, const std::string& event,
                               const std::string& rendering, const std::string& rendering_events) {
    std::lock_guard lk(urls_mu_);
    av_transport_control_url = control;
    av_transport_event_url = event;
    rendering_control_url = rendering;
    rendering_control_event_url = rendering_events;
}

Status CastRecord::close_subscriptions() {
    for (const auto& id : subscriptions_.ids()) {
        if (auto st = unsubscribe(id); !st) {
            return fail_wrap("SendtoTV unsubscribe call error", st.error());
        }
    }
    // Stopped outside the bookkeeping's lock, so the timer facility's own lock is never taken
    // inside it.
    for (auto& timer : subscriptions_.close_renewals()) {
        timer->stop();
    }
    return {};
}

}  // namespace velza::soapcalls
