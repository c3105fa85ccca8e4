// fetch_friendly_name, the name discovery shows for a renderer, and the description GET that both
// description readers share.

#include <chrono>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/xml.h"
#include "soapcalls/description.h"

namespace velza::soapcalls {

Result<std::unique_ptr<HttpBodyStream>> description_get(const std::string& url) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Connection", "close"}};
    HttpOptions opts;
    // The bound covers the body too, so a device that trickles its description is given up.
    opts.timeout = std::chrono::seconds(kDescriptionTimeoutSeconds);
    // The description names the renderer's host; a redirect elsewhere would make another host
    // the one every later request goes to.
    opts.same_host_only = true;
    return http_open(req, opts);
}

Result<std::string> description_body(ByteStream& body) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = body.read(buf, sizeof buf);
        if (!n) {
            body.close();
            return fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        out.append(buf, *n);
        if (out.size() > kDescriptionMaxBody) {
            body.close();
            return fail("description body exceeds 1048576 bytes");
        }
    }
    body.close();
    return out;
}

Result<std::string> fetch_friendly_name(const std::string& renderer_url) {
    auto id = fetch_device_identity(renderer_url);
    if (!id) {
        return std::unexpected(id.error());
    }
    return std::move(id->friendly_name);
}

Result<DeviceIdentity> fetch_device_identity(const std::string& renderer_url) {
    if (auto parsed = parse_url(renderer_url); !parsed) {
        return fail_wrap("failed to create NewRequest for GetFriendlyName", parsed.error());
    }
    auto resp = description_get(renderer_url);
    if (!resp) {
        return fail_wrap("failed to send HTTP request for GetFriendlyName", resp.error());
    }
    // The name is decoded from the body as it arrives: a fault on the way is a read fault.
    auto body = description_body(**resp);
    if (!body) {
        return fail_wrap("failed to read response body for GetFriendlyName", body.error());
    }
    return device_identity_from_description(*body);
}

Result<std::string> friendly_name_from_description(std::string_view body) {
    auto id = device_identity_from_description(body);
    if (!id) {
        return std::unexpected(id.error());
    }
    return std::move(id->friendly_name);
}

Result<DeviceIdentity> device_identity_from_description(std::string_view body) {
    // The name is shown as the device gives it, even when it is only blanks.
    auto doc = parse_xml(body, BlankText::Keep);
    if (!doc) {
        return fail_wrap("failed to read response body for GetFriendlyName", doc.error());
    }
    // A decoder that fills a record keeps the last value it meets, across repeated device and
    // friendlyName elements alike.
    DeviceIdentity id;
    for (const auto& device : children_local(doc->root(), "device")) {
        for (const auto& fn : children_local(device, "friendlyName")) {
            id.friendly_name = element_text(fn);
        }
        // A pretty-printed description puts blanks around it; they are no part of the name.
        for (const auto& udn : children_local(device, "UDN")) {
            id.udn = std::string(trim(element_text(udn), kLineWhiteSpace));
        }
        const std::pair<std::string_view, std::string*> facts[] = {
            {"manufacturer", &id.manufacturer},
            {"modelName", &id.model_name},
            {"modelNumber", &id.model_number},
            {"deviceType", &id.device_type},
        };
        for (const auto& [name, field] : facts) {
            for (const auto& n : children_local(device, name)) {
                *field = std::string(trim(element_text(n), kLineWhiteSpace));
            }
        }
    }
    return id;
}

}  // namespace velza::soapcalls
