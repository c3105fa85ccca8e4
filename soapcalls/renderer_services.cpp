// fetch_renderer_services: from a device description to the absolute URLs of the AVTransport
// control and event endpoints and of the RenderingControl control and event endpoints.

#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "base/xml.h"
#include "soapcalls/description.h"

namespace velza::soapcalls {

namespace {

struct Service {
    std::string service_type;
    std::string service_id;
    std::string av_transport_control_url;
    std::string event_sub_url;
    std::string scpd_url;
};

// Text of the last child of that name: a record-filling decoder overwrites on each repeat.
std::string last_child_text(const pugi::xml_node& parent, std::string_view name) {
    std::string text;
    for (const auto& n : children_local(parent, name)) {
        text = element_text(n);
    }
    return text;
}

// Every root/device/serviceList/service, in document order. Services of embedded devices sit
// deeper (device/deviceList/device/...) and are not part of this path.
std::vector<Service> root_services(const pugi::xml_node& root) {
    std::vector<Service> out;
    for (const auto& device : children_local(root, "device")) {
        for (const auto& list : children_local(device, "serviceList")) {
            for (const auto& s : children_local(list, "service")) {
                // A pretty-printed description puts line breaks and indentation around its
                // URLs; they are no part of the URL.
                out.push_back(
                    {last_child_text(s, "serviceType"), last_child_text(s, "serviceId"),
                     std::string(trim(last_child_text(s, "controlURL"), kLineWhiteSpace)),
                     std::string(trim(last_child_text(s, "eventSubURL"), kLineWhiteSpace)),
                     std::string(trim(last_child_text(s, "SCPDURL"), kLineWhiteSpace))});
            }
        }
    }
    return out;
}

// A value written as a full http(s) URL with its own host is the device's own statement of where
// the endpoint lives, so it stands as it is; anything else is a path on the description's host.
bool is_full_url(const std::string& v) {
    auto u = parse_url(v);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string join_url(const Url& base, std::string path) {
    if (is_full_url(path)) {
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
Status on_description_host(const Url& description, const std::string& joined) {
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
Status checked_url(const Url& description, const std::string& joined, const std::string& what) {
    if (auto u = parse_request_uri(joined); !u) {
        return fail_wrap("DMRextractor invalid " + what, u.error());
    }
    if (auto st = on_description_host(description, joined); !st) {
        return fail_wrap("DMRextractor invalid " + what, st.error());
    }
    return {};
}

}  // namespace

Result<RendererServices> fetch_renderer_services(const std::string& renderer_url) {
    auto parsed_url = parse_url(renderer_url);
    if (!parsed_url) {
        return fail_wrap("DMRextractor parse error", parsed_url.error());
    }
    if (parsed_url->scheme.empty() || parsed_url->host.empty()) {
        return fail_wrap("DMRextractor parse error",
                         Error("missing scheme or host in \"" + renderer_url + "\""));
    }

    // Building the request cannot fail once the URL parsed; "DMRextractor GET error" has no
    // step of its own here.
    auto resp = description_get(renderer_url);
    if (!resp) {
        return fail_wrap("DMRextractor Do GET error", resp.error());
    }
    auto body = description_body(**resp);
    if (!body) {
        return fail_wrap("DMRextractor read error", body.error());
    }

    return services_from_description(renderer_url, *body);
}

Result<RendererServices> services_from_description(const std::string& renderer_url,
                                                   std::string_view body) {
    auto parsed_url = parse_url(renderer_url);
    if (!parsed_url) {
        return fail_wrap("DMRextractor parse error", parsed_url.error());
    }
    auto doc = parse_xml_root(body, "root");
    if (!doc) {
        return fail_wrap("DMRextractor unmarshal error", doc.error());
    }

    RendererServices ex;
    for (const auto& device : children_local(doc->root(), "device")) {
        ex.udn = last_child_text(device, "UDN");
    }
    for (const auto& service : root_services(doc->root())) {
        if (service.service_id == "urn:upnp-org:serviceId:AVTransport") {
            ex.av_transport_control_url = join_url(*parsed_url, service.av_transport_control_url);
            ex.av_transport_event_url = join_url(*parsed_url, service.event_sub_url);
            if (auto st =
                    checked_url(*parsed_url, ex.av_transport_control_url, "AvtransportControlURL");
                !st) {
                return fail(st.error());
            }
            if (auto st =
                    checked_url(*parsed_url, ex.av_transport_event_url, "AvtransportEventSubURL");
                !st) {
                return fail(st.error());
            }
        } else if (service.service_id == "urn:upnp-org:serviceId:RenderingControl") {
            ex.rendering_control_url = join_url(*parsed_url, service.av_transport_control_url);
            if (auto st = checked_url(*parsed_url, ex.rendering_control_url, "RenderingControlURL");
                !st) {
                return fail(st.error());
            }
            // Events only spare the poll its GetVolume: a bad URL is dropped rather than
            // refused, as is one left out (no event URL is no "/" here).
            ex.rendering_control_event_url.clear();
            if (!service.event_sub_url.empty()) {
                std::string events = join_url(*parsed_url, service.event_sub_url);
                if (checked_url(*parsed_url, events, "RenderingControl eventSubURL")) {
                    ex.rendering_control_event_url = std::move(events);
                }
            }
            // Only the volume range is read from it: a description that cannot be fetched
            // later leaves the default range, so a bad value is dropped rather than refused.
            ex.rendering_control_scpd_url.clear();
            if (!service.scpd_url.empty()) {
                std::string scpd = join_url(*parsed_url, service.scpd_url);
                if (checked_url(*parsed_url, scpd, "RenderingControl SCPDURL")) {
                    ex.rendering_control_scpd_url = std::move(scpd);
                }
            }
        } else if (service.service_id == "urn:upnp-org:serviceId:ConnectionManager") {
            // Only asked what the renderer plays, which a cast can do without: a bad value is
            // dropped rather than refused.
            std::string url = join_url(*parsed_url, service.av_transport_control_url);
            ex.connection_manager_url.clear();
            if (!service.av_transport_control_url.empty() &&
                checked_url(*parsed_url, url, "ConnectionManager controlURL")) {
                ex.connection_manager_url = std::move(url);
            }
        }
    }

    if (ex.av_transport_control_url.empty()) {
        return fail("something broke somewhere - wrong DMR URL?");
    }
    // The document parsed above, so this cannot fail; a name that is only blanks stays so.
    if (auto identity = device_identity_from_description(body)) {
        ex.identity = std::move(*identity);
    }
    return ex;
}

}  // namespace velza::soapcalls
