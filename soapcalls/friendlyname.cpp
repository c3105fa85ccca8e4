// GetFriendlyName, the name discovery shows for a renderer, and the description GET that both
// description readers share.

#include <chrono>

#include "base/url.h"
#include "base/xml.h"
#include "soapcalls/description.h"

namespace velza::soapcalls {

Result<HttpResponse> descriptionGet(const std::string& url) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Connection", "close"}};
    HttpOptions opts;
    opts.timeout = std::chrono::seconds(kDescriptionTimeoutSeconds);
    // One byte past the bound tells an oversized body from one that fills it exactly.
    opts.max_body = kDescriptionMaxBody + 1;
    return http_do(req, opts);
}

Status descriptionBodyBound(const HttpResponse& resp) {
    if (resp.body.size() > kDescriptionMaxBody) {
        return fail("description body exceeds 1048576 bytes");
    }
    return {};
}

Result<std::string> GetFriendlyName(const std::string& dmr) {
    if (auto parsed = parse_url(dmr); !parsed) {
        return fail_wrap("failed to create NewRequest for GetFriendlyName", parsed.error());
    }
    auto resp = descriptionGet(dmr);
    if (!resp) {
        return fail_wrap("failed to send HTTP request for GetFriendlyName", resp.error());
    }
    if (auto bound = descriptionBodyBound(*resp); !bound) {
        return fail_wrap("failed to read response body for GetFriendlyName", bound.error());
    }
    return friendlyNameFromDescription(resp->body);
}

Result<std::string> friendlyNameFromDescription(std::string_view body) {
    auto doc = parse_xml(body);
    if (!doc) {
        return fail_wrap("failed to read response body for GetFriendlyName", doc.error());
    }
    // A decoder that fills a record keeps the last value it meets, across repeated device and
    // friendlyName elements alike.
    std::string name;
    for (const auto& device : children_local(doc->root(), "device")) {
        for (const auto& fn : children_local(device, "friendlyName")) {
            name = element_text(fn);
        }
    }
    return name;
}

}  // namespace velza::soapcalls
