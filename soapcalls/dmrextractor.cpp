// DMRextractor: from a device description to the absolute URLs of the AVTransport control and
// event endpoints and of the RenderingControl control endpoint.

#include <string_view>

#include "base/url.h"
#include "base/xml.h"
#include "soapcalls/description.h"

namespace velza::soapcalls {

namespace {

struct Service {
    std::string serviceType;
    std::string serviceId;
    std::string controlURL;
    std::string eventSubURL;
};

// Text of the last child of that name: a record-filling decoder overwrites on each repeat.
std::string lastChildText(const pugi::xml_node& parent, std::string_view name) {
    std::string text;
    for (const auto& n : children_local(parent, name)) {
        text = element_text(n);
    }
    return text;
}

// Every root/device/serviceList/service, in document order. Services of embedded devices sit
// deeper (device/deviceList/device/...) and are not part of this path.
std::vector<Service> rootServices(const pugi::xml_node& root) {
    std::vector<Service> out;
    for (const auto& device : children_local(root, "device")) {
        for (const auto& list : children_local(device, "serviceList")) {
            for (const auto& s : children_local(list, "service")) {
                out.push_back({lastChildText(s, "serviceType"), lastChildText(s, "serviceId"),
                               lastChildText(s, "controlURL"), lastChildText(s, "eventSubURL")});
            }
        }
    }
    return out;
}

// A value written as a full http(s) URL with its own host is the device's own statement of where
// the endpoint lives, so it stands as it is; anything else is a path on the description's host.
bool isFullURL(const std::string& v) {
    auto u = parse_url(v);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string joinURL(const Url& base, std::string path) {
    if (isFullURL(path)) {
        return path;
    }
    if (!path.starts_with('/')) {
        path.insert(path.begin(), '/');
    }
    // The host as written, escapes kept: a decoded IPv6 zone ("%eth0") would not read back.
    Url origin;
    origin.scheme = base.scheme;
    origin.host = base.host;
    return origin.str() + path;
}

}  // namespace

Result<DMRextracted> DMRextractor(const std::string& dmrurl) {
    auto parsedURL = parse_url(dmrurl);
    if (!parsedURL) {
        return fail_wrap("DMRextractor parse error", parsedURL.error());
    }
    if (parsedURL->scheme.empty() || parsedURL->host.empty()) {
        return fail_wrap("DMRextractor parse error",
                         Error("missing scheme or host in \"" + dmrurl + "\""));
    }

    // Building the request cannot fail once the URL parsed; "DMRextractor GET error" has no
    // step of its own here.
    auto resp = descriptionGet(dmrurl);
    if (!resp) {
        return fail_wrap("DMRextractor Do GET error", resp.error());
    }
    auto body = descriptionBody(**resp);
    if (!body) {
        return fail_wrap("DMRextractor read error", body.error());
    }

    return dmrFromDescription(dmrurl, *body);
}

Result<DMRextracted> dmrFromDescription(const std::string& dmrurl, std::string_view body) {
    auto parsedURL = parse_url(dmrurl);
    if (!parsedURL) {
        return fail_wrap("DMRextractor parse error", parsedURL.error());
    }
    auto doc = parse_xml_root(body, "root");
    if (!doc) {
        return fail_wrap("DMRextractor unmarshal error", doc.error());
    }

    DMRextracted ex;
    for (const auto& service : rootServices(doc->root())) {
        if (service.serviceId == "urn:upnp-org:serviceId:AVTransport") {
            ex.AvtransportControlURL = joinURL(*parsedURL, service.controlURL);
            ex.AvtransportEventSubURL = joinURL(*parsedURL, service.eventSubURL);
            if (auto u = parse_request_uri(ex.AvtransportControlURL); !u) {
                return fail_wrap("DMRextractor invalid AvtransportControlURL", u.error());
            }
            if (auto u = parse_request_uri(ex.AvtransportEventSubURL); !u) {
                return fail_wrap("DMRextractor invalid AvtransportEventSubURL", u.error());
            }
        } else if (service.serviceId == "urn:upnp-org:serviceId:RenderingControl") {
            ex.RenderingControlURL = joinURL(*parsedURL, service.controlURL);
            if (auto u = parse_request_uri(ex.RenderingControlURL); !u) {
                return fail_wrap("DMRextractor invalid RenderingControlURL", u.error());
            }
        }
    }

    if (ex.AvtransportControlURL.empty()) {
        return fail("something broke somewhere - wrong DMR URL?");
    }
    return ex;
}

}  // namespace velza::soapcalls
