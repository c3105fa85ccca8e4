#pragma once
// Readers of a renderer's UPnP device description document. fetch_friendly_name names a renderer
// for discovery; fetch_renderer_services resolves the absolute control and event URLs that a cast
// needs.
//
// Both make one plain GET ("Connection: close", redirects on the description's host followed up
// to 10, a redirect to another host refused) and parse whatever body comes back, whatever its
// status. A renderer is outside input: each request is bounded to 5 seconds overall and 1 MiB of
// body, so a hung or hostile device can neither stall discovery nor exhaust memory. A renderer is
// also one host: service URLs that point at another host (another port is fine) are refused
// with "<step>: \"<url>\" is not on the renderer's host \"<host>\"", and blanks around a URL
// (a pretty-printed description) are no part of it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "soapcalls/rendering_control.h"

namespace velza::soapcalls {

// What discovery knows a renderer by: its friendlyName, and its UDN, which tells apart two
// renderers of the same name ("" when the description has none); and what tells its family
// (devices/renderer_profiles.h): the root device's manufacturer, modelName, modelNumber and
// deviceType, each "" when absent, without the blanks a pretty-printed description puts around
// them.
struct DeviceIdentity {
    std::string friendly_name;
    std::string udn;
    std::string manufacturer{};
    std::string model_name{};
    std::string model_number{};
    std::string device_type{};
};

// The absolute service URLs of a renderer. rendering_control_url is empty when the device has no
// RenderingControl service, rendering_control_scpd_url when that service names no description; the
// AVTransport pair is never empty in a returned record.
struct RendererServices {
    std::string av_transport_control_url;
    std::string av_transport_event_url;
    std::string rendering_control_url;
    std::string rendering_control_scpd_url;
    // The RenderingControl's event URL; empty when that service names none (or one that does not
    // stay on the renderer's host): its volume and mute are then only polled.
    std::string rendering_control_event_url;
    // The root device's unique name: it stays when the renderer restarts on another address.
    std::string udn;
    // The ConnectionManager control URL, empty when the device has none (or none that stays on
    // its host): what the renderer plays is then unknown.
    std::string connection_manager_url;
    // Who the renderer is (device_identity_from_description of the same document).
    DeviceIdentity identity{};
};

// Reads the range from the service description at scpd_url with the same bounded GET as the
// description readers; the default range when scpd_url is empty. Errors are the request's own
// ("GetVolumeRange Do GET error: ..."), for a caller that then keeps the default.
[[nodiscard]] Result<VolumeRange> get_volume_range(const std::string& scpd_url);
// The parse half: the range a service description body states (the default for anything else).
[[nodiscard]] VolumeRange volume_range_from_scpd(std::string_view body);

// The device's friendlyName under the document element (any name), "" when absent.
[[nodiscard]] Result<std::string> fetch_friendly_name(const std::string& renderer_url);

// fetch_friendly_name's request, with the same error texts, and the UDN read beside the name.
[[nodiscard]] Result<DeviceIdentity> fetch_device_identity(const std::string& renderer_url);

// The AVTransport and RenderingControl URLs of the root device (embedded devices are ignored).
[[nodiscard]] Result<RendererServices> fetch_renderer_services(const std::string& renderer_url);

// The parse halves of the two readers, for a body already fetched from `renderer_url` (which must
// parse with a scheme and a host): the same results and error texts as the readers give.
[[nodiscard]] Result<RendererServices> services_from_description(const std::string& renderer_url,
                                                                 std::string_view body);
[[nodiscard]] Result<std::string> friendly_name_from_description(std::string_view body);
[[nodiscard]] Result<DeviceIdentity> device_identity_from_description(std::string_view body);

// The bounds above, shared by both readers.
inline constexpr int kDescriptionTimeoutSeconds = 5;
inline constexpr std::size_t kDescriptionMaxBody = 1u << 20;

// The GET both readers send, open once the status and headers are in; the error is the
// transport's, for the callers to wrap as their send step.
[[nodiscard]] Result<std::unique_ptr<HttpBodyStream>> description_get(const std::string& url);
// The rest of the body, read to its end: a transport fault while it arrives, or a body past
// kDescriptionMaxBody, is the callers' read step.
[[nodiscard]] Result<std::string> description_body(ByteStream& body);

}  // namespace velza::soapcalls
