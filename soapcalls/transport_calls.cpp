// The AVTransport calls and send_to_renderer, the one entry through which both front ends drive a
// renderer. Answers are examined for one thing only: a SOAP fault with a UPnP error code is the
// renderer's refusal, reported with its code and text (and never asked again); any other answer
// counts as heard.

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/http_client.h"
#include "base/retry_client.h"
#include "base/url.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/soap_builders.h"

namespace velza::soapcalls {

namespace {

// The UPnP error of an action the renderer cannot take in its present state.
constexpr int kTransitionNotAvailable = 701;

HttpRequest soap_request(const Url& target, const std::string& action, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.url = target.str();
    req.headers = {{"Connection", "close"},
                   {"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""},
                   {"charset", "utf-8"},
                   {"content-type", "text/xml"}};
    req.body = std::move(body);
    return req;
}

// One bounded exchange whose answer counts: the body of a 2xx answer without a fault.
Result<std::string> query_call(const std::string& av_transport_control_url, const std::string& op,
                               const std::string& action, Result<std::string> body,
                               std::chrono::milliseconds bound) {
    auto target = parse_url(av_transport_control_url);
    if (!target) {
        return fail_wrap(op + " parse error", target.error());
    }
    if (!body) {
        return fail_wrap(op + " build error", body.error());
    }
    HttpOptions opts;
    opts.connect_timeout = std::min<std::chrono::milliseconds>(bound, std::chrono::seconds(3));
    opts.timeout = bound;
    opts.same_host_only = true;
    auto answer = http_do(soap_request(*target, action, std::move(*body)), opts);
    if (!answer) {
        return fail_wrap(op + " Do POST error", answer.error());
    }
    if (auto fault = soap_fault_text(answer->body)) {
        return fail_wrap(op + " fault", Error(*fault));
    }
    if (answer->status < 200 || answer->status > 299) {
        return fail(op + " answer status " + answer->status_text);
    }
    return std::move(answer->body);
}

}  // namespace

Result<PositionInfo> CastRecord::get_position_info() {
    auto body = query_call(av_transport_control_url, "GetPositionInfoSoapCall", "GetPositionInfo",
                           get_position_info_soap_build(), std::chrono::seconds(4));
    if (!body) {
        return fail(body.error());
    }
    return parse_position_answer(*body);
}

Status CastRecord::seek(std::chrono::seconds target) {
    // A seek into a long file can take a renderer a while (it may refetch and buffer).
    auto body = query_call(av_transport_control_url, "SeekSoapCall", "Seek",
                           seek_soap_build(format_media_time(target)), std::chrono::seconds(15));
    if (!body) {
        return fail(body.error());
    }
    return {};
}

Result<std::string> CastRecord::get_current_transport_actions() {
    auto body = query_call(av_transport_control_url, "GetCurrentTransportActionsSoapCall",
                           "GetCurrentTransportActions", get_current_transport_actions_soap_build(),
                           std::chrono::seconds(4));
    if (!body) {
        return fail(body.error());
    }
    return parse_transport_actions_answer(*body);
}

Status CastRecord::replay_from(const std::string& url) {
    auto target = parse_url(av_transport_control_url);
    if (!target) {
        return fail_wrap("transcoded seek parse error", target.error());
    }
    auto body = set_av_transport_soap_build(url, media_type, subtitles_url, transcode, seekable);
    if (!body) {
        return fail_wrap("transcoded seek soap build error", body.error());
    }
    HttpOptions opts;
    opts.connect_timeout = std::chrono::seconds(3);
    opts.timeout = std::chrono::seconds(15);
    opts.same_host_only = true;
    auto answer = http_do(soap_request(*target, "SetAVTransportURI", std::move(*body)), opts);
    if (!answer) {
        return fail_wrap("transcoded seek Do POST error", answer.error());
    }
    // A renderer that refuses the new URI keeps playing the old stream: no seek happened.
    if (auto fault = upnp_fault(*answer)) {
        return fail_wrap("transcoded seek error",
                         wrap("setAVTransportSoapCall refused", Error(fault->message())));
    }
    auto play = play_soap_build();
    if (!play) {
        return fail_wrap("transcoded seek Play error", play.error());
    }
    auto played = http_do(soap_request(*target, "Play", std::move(*play)), opts);
    if (!played) {
        return fail_wrap("transcoded seek Play error",
                         wrap("AVTransportActionSoapCall Do POST error", played.error()));
    }
    // rygel starts a URI set while it plays on its own, and then refuses the Play with 701
    // ("Transition not available"): it is playing the new stream, which is all we asked for.
    if (auto fault = upnp_fault(*played); fault && fault->code != kTransitionNotAvailable) {
        return fail_wrap("transcoded seek Play error",
                         wrap("AVTransportActionSoapCall Play refused", Error(fault->message())));
    }
    return {};
}

Status CastRecord::set_av_transport_uri() {
    auto target = parse_url(av_transport_control_url);
    if (!target) {
        return fail_wrap("setAVTransportSoapCall parse error", target.error());
    }
    auto body =
        set_av_transport_soap_build(media_url, media_type, subtitles_url, transcode, seekable);
    if (!body) {
        return fail_wrap("setAVTransportSoapCall soap build error", body.error());
    }
    HttpRequest req = soap_request(*target, "SetAVTransportURI", std::move(*body));
    auto answer = http_do_retry(req);
    if (!answer) {
        return fail_wrap("setAVTransportSoapCall Do POST error", answer.error());
    }
    if (auto fault = upnp_fault(*answer)) {
        return fail_wrap("setAVTransportSoapCall refused", Error(fault->message()));
    }
    return {};
}

Status CastRecord::send_transport_action(const std::string& action) {
    auto target = parse_url(av_transport_control_url);
    if (!target) {
        return fail_wrap("AVTransportActionSoapCall parse error", target.error());
    }
    Result<std::string> body = std::string();
    if (action == "Play") {
        body = play_soap_build();
    } else if (action == "Pause") {
        body = pause_soap_build();
    } else if (action == "Stop") {
        body = stop_soap_build();
    }
    if (!body) {
        return fail_wrap("AVTransportActionSoapCall action error", body.error());
    }
    HttpRequest req = soap_request(*target, action, std::move(*body));
    Result<HttpResponse> answer;
    if (action == "Stop") {
        // A lost Stop leaves the renderer playing after we went away; worth a few tries.
        answer = http_do_retry(req);
    } else {
        HttpOptions opts;
        opts.idle_timeout = std::chrono::seconds(30);
        opts.same_host_only = true;
        answer = http_do(req, opts);
    }
    if (!answer) {
        return fail_wrap("AVTransportActionSoapCall Do POST error", answer.error());
    }
    if (auto fault = upnp_fault(*answer)) {
        return fail_wrap("AVTransportActionSoapCall " + action + " refused",
                         Error(fault->message()));
    }
    return {};
}

Status CastRecord::send_to_renderer(const std::string& action) {
    std::string word = action;
    if (word == "Play1") {
        subscriptions_.open_renewals();
        if (auto st = subscribe(""); !st) {
            return fail_wrap("SendtoTV subscribe call error", st.error());
        }
        if (auto st = set_av_transport_uri(); !st) {
            return fail_wrap("SendtoTV set AVT Transport error", st.error());
        }
        word = "Play";
    }
    if (word == "Stop") {
        for (const auto& id : subscriptions_.ids()) {
            if (auto st = unsubscribe(id); !st) {
                return fail_wrap("SendtoTV unsubscribe call error", st.error());
            }
        }
        // Stopped outside the bookkeeping's lock, so the timer facility's own lock is never
        // taken inside it.
        for (auto& timer : subscriptions_.close_renewals()) {
            timer->stop();
        }
    }
    if (auto st = send_transport_action(word); !st) {
        return fail_wrap("SendtoTV Play/Stop/Pause action error", st.error());
    }
    return {};
}

}  // namespace velza::soapcalls
