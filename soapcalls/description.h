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

// The three absolute service URLs of a renderer. RenderingControlURL is empty when the device
// has no RenderingControl service; the AVTransport pair is never empty in a returned record.
struct DMRextracted {
    std::string AvtransportControlURL;
    std::string AvtransportEventSubURL;
    std::string RenderingControlURL;
};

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
