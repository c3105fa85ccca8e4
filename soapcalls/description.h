#pragma once
// Readers of a renderer's UPnP device description document. GetFriendlyName names a renderer for
// discovery; DMRextractor resolves the absolute control and event URLs that a cast needs.
//
// Both make one plain GET ("Connection: close", redirects followed up to 10) and parse whatever
// body comes back, whatever its status. A renderer is outside input: each request is bounded to
// 5 seconds overall and 1 MiB of body, so a hung or hostile device can neither stall discovery
// nor exhaust memory.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace velza::soapcalls {

// The absolute service URLs of a renderer. RenderingControlURL is empty when the device has no
// RenderingControl service, rendering_control_scpd_url when that service names no description; the
// AVTransport pair is never empty in a returned record.
struct DMRextracted {
    std::string AvtransportControlURL;
    std::string AvtransportEventSubURL;
    std::string RenderingControlURL;
    std::string rendering_control_scpd_url;
};

// The volume levels a renderer takes: the allowedValueRange of the Volume state variable in its
// RenderingControl service description, 0-100 when it states none (or none that makes sense).
struct VolumeRange {
    int min = 0;
    int max = 100;
    // v moved into the range; any long long is safe.
    [[nodiscard]] int clamp(long long v) const;
    bool operator==(const VolumeRange&) const = default;
};

// Reads the range from the service description at scpdURL with the same bounded GET as the
// description readers; the default range when scpdURL is empty. Errors are the request's own
// ("GetVolumeRange Do GET error: ..."), for a caller that then keeps the default.
[[nodiscard]] Result<VolumeRange> get_volume_range(const std::string& scpdURL);
// The parse half: the range a service description body states (the default for anything else).
[[nodiscard]] VolumeRange volume_range_from_scpd(std::string_view body);

// The device's friendlyName under the document element (any name), "" when absent.
[[nodiscard]] Result<std::string> GetFriendlyName(const std::string& dmr);

// The AVTransport and RenderingControl URLs of the root device (embedded devices are ignored).
[[nodiscard]] Result<DMRextracted> DMRextractor(const std::string& dmrurl);

// The parse halves of the two readers, for a body already fetched from `dmrurl` (which must
// parse with a scheme and a host): the same results and error texts as the readers give.
[[nodiscard]] Result<DMRextracted> dmrFromDescription(const std::string& dmrurl,
                                                      std::string_view body);
[[nodiscard]] Result<std::string> friendlyNameFromDescription(std::string_view body);

// The bounds above, shared by both readers.
inline constexpr int kDescriptionTimeoutSeconds = 5;
inline constexpr std::size_t kDescriptionMaxBody = 1u << 20;

// The GET both readers send, open once the status and headers are in; the error is the
// transport's, for the callers to wrap as their send step.
[[nodiscard]] Result<std::unique_ptr<HttpBodyStream>> descriptionGet(const std::string& url);
// The rest of the body, read to its end: a transport fault while it arrives, or a body past
// kDescriptionMaxBody, is the callers' read step.
[[nodiscard]] Result<std::string> descriptionBody(ByteStream& body);

}  // namespace velza::soapcalls
