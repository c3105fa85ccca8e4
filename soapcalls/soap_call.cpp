// The SOAP call path and the fault reader.

#include "soapcalls/soap_call.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/xml.h"

namespace velza::soapcalls {

namespace {

// Carries a built envelope to a renderer and makes sense of what comes back. A table ties each
// SoapAction to its wire name and service, from which soap_call forms the SOAPAction header; it
// then posts once or through the retrying client and returns any HTTP answer, error statuses
// included, as a SoapAnswer. Reading a refusal is a separate step: read_soap_fault picks the fault
// out of the body, and the other fault functions narrow or word its result. The retry policy uses
// the same reader to tell when an answer is final.
struct ActionWord {
    SoapAction action;
    std::string_view name;
    SoapService service;
};

// Every action with its name on the wire and its service; the one place the words are written.
constexpr ActionWord kActionWords[] = {
    {SoapAction::SetAVTransportURI, "SetAVTransportURI", SoapService::AVTransport},
    {SoapAction::SetNextAVTransportURI, "SetNextAVTransportURI", SoapService::AVTransport},
    {SoapAction::Play, "Play", SoapService::AVTransport},
    {SoapAction::Pause, "Pause", SoapService::AVTransport},
    {SoapAction::Stop, "Stop", SoapService::AVTransport},
    {SoapAction::Seek, "Seek", SoapService::AVTransport},
    {SoapAction::GetPositionInfo, "GetPositionInfo", SoapService::AVTransport},
    {SoapAction::GetTransportInfo, "GetTransportInfo", SoapService::AVTransport},
    {SoapAction::GetCurrentTransportActions, "GetCurrentTransportActions",
     SoapService::AVTransport},
    {SoapAction::GetProtocolInfo, "GetProtocolInfo", SoapService::ConnectionManager},
    {SoapAction::GetMute, "GetMute", SoapService::RenderingControl},
    {SoapAction::SetMute, "SetMute", SoapService::RenderingControl},
    {SoapAction::GetVolume, "GetVolume", SoapService::RenderingControl},
    {SoapAction::SetVolume, "SetVolume", SoapService::RenderingControl},
};

const ActionWord& word_of(SoapAction action) {
    for (const auto& w : kActionWords) {
        if (w.action == action) {
            return w;
        }
    }
    return kActionWords[0];  // every enumerator is in the table (the test of the names says so)
}

}  // namespace

// The bare word without a prefix. The builders write the same word after "u:" on their own, so a
// change of spelling has to be made in both places for the header and the body to agree.
std::string_view action_name(SoapAction action) {
    return word_of(action).name;
}

SoapService service_of(SoapAction action) {
    return word_of(action).service;
}

std::string_view service_type(SoapService service) {
    switch (service) {
        case SoapService::AVTransport:
            return "urn:schemas-upnp-org:service:AVTransport:1";
        case SoapService::ConnectionManager:
            return "urn:schemas-upnp-org:service:ConnectionManager:1";
        case SoapService::RenderingControl:
            return "urn:schemas-upnp-org:service:RenderingControl:1";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, which
    // lets compilers warn when a new service is not handled.
    return "";
}

// The build prefix made here is never empty, so calls that use these steps always have the
// builder's error wrapped.
CallSteps steps_of(const std::string& op) {
    return CallSteps{
        .parse = op + " parse error", .build = op + " build error", .send = op + " Do POST error"};
}

std::string UpnpFault::message() const {
    std::string m = "UPnP error " + std::to_string(code);
    if (!description.empty()) {
        m += ": " + description;
    }
    return m;
}

// Gives the parts as they were read: unlike upnp(), it neither flattens line breaks nor asks for a
// numeric code, so a code "abc" gives "UPnP error abc". A description of blanks alone still counts
// as one.
std::string SoapFault::text() const {
    if (!error_description.empty()) {
        return error_description;
    }
    if (!error_code.empty()) {
        return "UPnP error " + error_code;
    }
    return faultstring.empty() ? std::string("SOAP fault") : faultstring;
}

// Blanks and line breaks around the code are trimmed first, so that a pretty-printed errorCode
// still parses. Negative numbers are refused, zero is accepted.
std::optional<UpnpFault> SoapFault::upnp() const {
    auto code = whole_number<int>(trim(error_code, kLineWhiteSpace));
    if (!code || *code < 0) {
        return std::nullopt;
    }
    UpnpFault fault{.code = *code, .description = error_description};
    // The text goes into one-line messages: line breaks of a pretty-printed answer become blanks.
    for (char& c : fault.description) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    // Trimmed after the replacement, so that line breaks at the ends, blanks by now, go too: "\n
    // Illegal MIME-type\n" becomes "Illegal MIME-type". Runs inside the text are not joined; a CR
    // LF leaves two blanks.
    fault.description = std::string(trim(fault.description, " "));
    return fault;
}

std::optional<SoapFault> read_soap_fault(std::string_view body) {
    auto doc = parse_xml_root(body, "Envelope");
    if (!doc) {
        return std::nullopt;
    }
    auto fault = child_path(doc->root(), {"Body", "Fault"});
    if (!fault) {
        return std::nullopt;
    }
    // May find nothing. A fault without a UPnPError is still a fault and is returned with an empty
    // code and description, which upnp() then turns down and text() covers with the faultstring.
    auto upnp = child_path(fault, {"detail", "UPnPError"});
    return SoapFault{
        .faultstring = element_text(child_local(fault, "faultstring")),
        .error_code = element_text(child_local(upnp, "errorCode")),
        .error_description = element_text(child_local(upnp, "errorDescription")),
    };
}

std::optional<UpnpFault> upnp_fault(std::string_view body) {
    auto fault = read_soap_fault(body);
    return fault ? fault->upnp() : std::nullopt;
}

// The status is checked first and the body of a 2xx answer is never parsed, so a fault sent with
// status 200 is not reported here; the overload for a bare body would find it.
std::optional<UpnpFault> upnp_fault(const HttpResponse& answer) {
    if (answer.status >= 200 && answer.status < 300) {
        return std::nullopt;
    }
    return upnp_fault(answer.body);
}

// Wider than upnp_fault: every fault gives a text, even one with no numeric code, and the status
// plays no part.
std::optional<std::string> soap_fault_text(std::string_view body) {
    auto fault = read_soap_fault(body);
    return fault ? std::optional<std::string>(fault->text()) : std::nullopt;
}

RetryPolicy renderer_retry_policy(const CallBounds& bounds) {
    RetryPolicy policy;
    policy.connect_timeout = bounds.connect;
    policy.clock = bounds.clock;
    // Without a silence bound the policy keeps its own default idle timeout.
    if (bounds.silence) {
        policy.idle_timeout = *bounds.silence;
    }
    // A 500 that carries, say, error 701 ends the attempts, while a 500 with some other page as
    // its body is left to the client's usual retry rules.
    policy.final_answer = [](const HttpResponse& answer) { return upnp_fault(answer).has_value(); };
    return policy;
}

// Parses the body anew on each call, so keep the result where it is needed more than once.
std::optional<UpnpFault> SoapAnswer::refusal() const {
    return success() ? std::nullopt : upnp_fault(body);
}

Result<SoapAnswer> soap_call(const std::string& control_url, SoapAction action,
                             Result<std::string> envelope, const CallBounds& bounds,
                             const CallSteps& steps) {
    return soap_call(control_url, service_of(action), action_name(action), std::move(envelope),
                     bounds, steps);
}

// The URL is checked before the envelope, so when both are bad the caller sees the parse error; in
// either case nothing is sent.
Result<SoapAnswer> soap_call(const std::string& control_url, SoapService service,
                             std::string_view action, Result<std::string> envelope,
                             const CallBounds& bounds, const CallSteps& steps) {
    auto target = parse_url(control_url);
    if (!target) {
        return fail_wrap(steps.parse, target.error());
    }
    if (!envelope) {
        return steps.build.empty() ? fail(envelope.error())
                                   : fail_wrap(steps.build, envelope.error());
    }
    HttpRequest req;
    req.method = "POST";
    req.url = target->str();
    // The SOAPAction value includes its own quotes, as SOAP 1.1 over HTTP asks:
    // "urn:schemas-upnp-org:service:RenderingControl:1#GetMute" for GetMute.
    req.headers = {{"Connection", "close"},
                   {"SOAPAction",
                    "\"" + std::string(service_type(service)) + "#" + std::string(action) + "\""},
                   {"charset", "utf-8"},
                   {"content-type", "text/xml"}};
    req.body = std::move(*envelope);
    Result<HttpResponse> answer;
    if (bounds.retried) {
        answer = http_do_retry(req, renderer_retry_policy(bounds));
    } else {
        HttpOptions opts;
        // A bound on the whole exchange that ends first bounds the connection too.
        if (!bounds.whole || bounds.connect < *bounds.whole) {
            opts.connect_timeout = bounds.connect;
        }
        opts.timeout = bounds.whole;
        opts.idle_timeout = bounds.silence;
        // A renderer is one host: its redirects stay on it.
        opts.same_host_only = true;
        answer = http_do(req, opts);
    }
    // Only a missing answer is an error here. A 404 or a 500 passes on as a SoapAnswer, for the
    // caller to judge with success() and refusal().
    if (!answer) {
        return fail_wrap(steps.send, answer.error());
    }
    return SoapAnswer{.status = answer->status,
                      .status_text = std::move(answer->status_text),
                      .body = std::move(answer->body)};
}

}  // namespace velza::soapcalls
