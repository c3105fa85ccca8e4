// DMRextractor: from a device description to the absolute URLs of the AVTransport control and
// event endpoints and of the RenderingControl control endpoint.

#include <string_view>

#include "base/quote.h"
#include "base/text.h"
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
    std::string scpdURL;
};

// Text of the last child of that name: a record-filling decoder overwrites on each repeat.
std::string lastChildText(const pugi::xml_node& parent, std::string_view name) {
    std::string text;
    for (const auto& n : children_local(parent, name)) {
        text = element_text(n);
    }
    return text;
}

// A pretty-printed description puts line breaks and indentation around its URLs; they are no
// part of the URL.
std::string trimmedURL(std::string text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Every root/device/serviceList/service, in document order. Services of embedded devices sit
// deeper (device/deviceList/device/...) and are not part of this path.
std::vector<Service> rootServices(const pugi::xml_node& root) {
    std::vector<Service> out;
    for (const auto& device : children_local(root, "device")) {
        for (const auto& list : children_local(device, "serviceList")) {
            for (const auto& s : children_local(list, "service")) {
                out.push_back({lastChildText(s, "serviceType"), lastChildText(s, "serviceId"),
                               trimmedURL(lastChildText(s, "controlURL")),
                               trimmedURL(lastChildText(s, "eventSubURL")),
                               trimmedURL(lastChildText(s, "SCPDURL"))});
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

// A renderer is one host: every request of a cast goes to the host its description came from
// (another port of it is fine). A description that sends the control or event requests
// elsewhere would make Velza send them for it, to a third host or to this machine itself.
Status onDescriptionHost(const Url& description, const std::string& joined) {
    auto u = parse_url(joined);
    if (!u) {
        return fail(u.error());
    }
    if (!iequals(u->hostname(), description.hostname())) {
        return fail(quote(joined) + " is not on the renderer's host " +
                    quote(description.hostname()));
    }
    return {};
}

// The joined URL must parse as a request URI and stay on the description's host.
Status checkedURL(const Url& description, const std::string& joined, const std::string& what) {
    if (auto u = parse_request_uri(joined); !u) {
        return fail_wrap("DMRextractor invalid " + what, u.error());
    }
    if (auto st = onDescriptionHost(description, joined); !st) {
        return fail_wrap("DMRextractor invalid " + what, st.error());
    }
    return {};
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
            if (auto st = checkedURL(*parsedURL, ex.AvtransportControlURL, "AvtransportControlURL");
                !st) {
                return fail(st.error());
            }
            if (auto st =
                    checkedURL(*parsedURL, ex.AvtransportEventSubURL, "AvtransportEventSubURL");
                !st) {
                return fail(st.error());
            }
        } else if (service.serviceId == "urn:upnp-org:serviceId:RenderingControl") {
            ex.RenderingControlURL = joinURL(*parsedURL, service.controlURL);
            if (auto st = checkedURL(*parsedURL, ex.RenderingControlURL, "RenderingControlURL");
                !st) {
                return fail(st.error());
            }
            // Only the volume range is read from it: a description that cannot be fetched
            // later leaves the default range, so a bad value is dropped rather than refused.
            ex.rendering_control_scpd_url.clear();
            if (!service.scpdURL.empty()) {
                std::string scpd = joinURL(*parsedURL, service.scpdURL);
                if (checkedURL(*parsedURL, scpd, "RenderingControl SCPDURL")) {
                    ex.rendering_control_scpd_url = std::move(scpd);
                }
            }
        }
    }

    if (ex.AvtransportControlURL.empty()) {
        return fail("something broke somewhere - wrong DMR URL?");
    }
    return ex;
}

}  // namespace velza::soapcalls
