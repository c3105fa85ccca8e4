#pragma once
// The one way a SOAP action reaches a renderer: the actions we send and the words they go out
// under, the bounds every call keeps, the reader of a renderer's SOAP fault, and soap_call, which
// posts an envelope to a control URL and hands back what the renderer answered. The transport,
// position, volume and protocol calls are all made through it; each keeps the error texts it has
// always had, so only the steps are shared here, not the words.
//
// Any thread; nothing here keeps state between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/retry_client.h"

namespace velza::soapcalls {

// The renderer services we call.
enum class SoapService { AVTransport, ConnectionManager, RenderingControl };

// Every action we send.
enum class SoapAction {
    SetAVTransportURI,
    SetNextAVTransportURI,
    Play,
    Pause,
    Stop,
    Seek,
    GetPositionInfo,
    GetTransportInfo,
    GetCurrentTransportActions,
    GetProtocolInfo,
    GetMute,
    SetMute,
    GetVolume,
    SetVolume,
};

// The name of an action as UPnP spells it: in the SOAPAction header and as the body's element
// ("SetAVTransportURI", "GetMute").
[[nodiscard]] std::string_view action_name(SoapAction action);
[[nodiscard]] SoapService service_of(SoapAction action);
// "urn:schemas-upnp-org:service:AVTransport:1" and its sisters.
[[nodiscard]] std::string_view service_type(SoapService service);

// How long a renderer gets to take the connection. One that left the network drops our SYNs, and
// without a bound of our own the system's retries hold the caller (and every key pressed after
// it) for about two minutes; a renderer on the local network that is there answers in
// milliseconds.
inline constexpr std::chrono::seconds kConnectBound{5};

// The bounds of one call: the connection, and the answer (the whole exchange, or the silence once
// connected, or both). A bound on the whole exchange shorter than the connect bound bounds the
// connection as well.
struct CallBounds {
    std::chrono::milliseconds connect = kConnectBound;
    std::optional<std::chrono::milliseconds> whole = std::nullopt;
    std::optional<std::chrono::milliseconds> silence = std::nullopt;
    // Through the client with retries (renderer_retry_policy), each attempt bounded as above.
    bool retried = false;
    // The clock the waits between retried attempts run on; the real one when unset.
    SteadyClock* clock = nullptr;
};

// The prefixes a call's errors carry, one per step, as each call has always named them:
// "GetMuteSoapCall parse error: ...". An empty build prefix passes the builder's error on as it
// is.
struct CallSteps {
    std::string parse;
    std::string build;
    std::string send;
};
// "<op> parse error", "<op> build error", "<op> Do POST error".
[[nodiscard]] CallSteps steps_of(const std::string& op);

// A UPnPError with a numeric errorCode in a SOAP fault, as renderers refuse an action:
// "UPnP error 714: Illegal MIME-type".
struct UpnpFault {
    int code = 0;
    std::string description;  // on one line, blanks at the ends trimmed
    // "UPnP error <code>: <description>", or "UPnP error <code>" without a description.
    [[nodiscard]] std::string message() const;
};

// The UPnP error of an action the renderer cannot take in its present state. rygel refuses so the
// Play that follows a SetAVTransportURI it has already started playing by itself.
inline constexpr int kTransitionNotAvailable = 701;

// An s:Envelope/s:Body/s:Fault, its parts as the renderer wrote them.
struct SoapFault {
    std::string faultstring;
    std::string error_code;         // detail/UPnPError/errorCode, "" when absent
    std::string error_description;  // detail/UPnPError/errorDescription, "" when absent
    // What the position and seek calls tell of it: the description, else "UPnP error <code>",
    // else the faultstring, else "SOAP fault".
    [[nodiscard]] std::string text() const;
    // The UPnP error, when its code is a whole number.
    [[nodiscard]] std::optional<UpnpFault> upnp() const;
};

// The fault in an answer body; nullopt for any other body. Any bytes.
[[nodiscard]] std::optional<SoapFault> read_soap_fault(std::string_view body);
[[nodiscard]] std::optional<UpnpFault> upnp_fault(std::string_view body);
// The UPnP fault of an answer whose status is not a success (2xx); nullopt for any other answer.
[[nodiscard]] std::optional<UpnpFault> upnp_fault(const HttpResponse& answer);
// SoapFault::text of the fault in a body, nullopt when the body is no fault.
[[nodiscard]] std::optional<std::string> soap_fault_text(std::string_view body);

// The client with retries as the renderer calls use it: a UPnP fault is the renderer's considered
// answer and is not asked again, and each attempt has the connect bound.
[[nodiscard]] RetryPolicy renderer_retry_policy(const CallBounds& bounds = {});

// What a renderer answered a call, whatever the status.
struct SoapAnswer {
    int status = 0;
    std::string status_text;  // "200 OK"
    std::string body;
    [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
    // The renderer's refusal: the UPnP fault of an answer that is no success.
    [[nodiscard]] std::optional<UpnpFault> refusal() const;
};

// One call: parses the control URL (failing with steps.parse), takes the built envelope (failing
// with steps.build), posts it with the four header lines of a SOAP call (Connection, SOAPAction,
// charset, content-type) within the bounds, and fails with steps.send when no answer came. The
// answer's status and fault are the caller's to judge. A renderer's redirects stay on its host.
[[nodiscard]] Result<SoapAnswer> soap_call(const std::string& control_url, SoapAction action,
                                           Result<std::string> envelope, const CallBounds& bounds,
                                           const CallSteps& steps);
// The same under an action name of the caller's (the word of send_to_renderer that names no
// action we know still goes out as it was given).
[[nodiscard]] Result<SoapAnswer> soap_call(const std::string& control_url, SoapService service,
                                           std::string_view action, Result<std::string> envelope,
                                           const CallBounds& bounds, const CallSteps& steps);

}  // namespace velza::soapcalls
