/*
 * Builds small device descriptions as strings and serves them through a handler that picks its
 * reply by the request's target. The three fixed paths are tested before the map of names, so an
 * entry under one of them is never served. For a known path the page's UDN is looked up under the
 * same path, and the element is left out when there is none.
 */
#include "tests/support/description_pages.h"

#include <utility>

namespace velza::testing {

// Both strings go into the XML unescaped, so an ampersand must come already escaped.
std::string renderer_description(const std::string& friendly_name, const std::string& udn) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<friendlyName>" +
           friendly_name + "</friendlyName>" + (udn.empty() ? "" : "<UDN>" + udn + "</UDN>") +
           "</device></root>";
}

HttpFixture::Handler description_pages(std::map<std::string, std::string> names,
                                       std::map<std::string, std::string> udns) {
    return [names = std::move(names), udns = std::move(udns)](const RecordedRequest& r) {
        FixtureReply rep;
        if (r.target == "/fail.xml") {
            rep.hang_up = true;
            return rep;
        }
        if (r.target == "/garbled.xml") {
            rep.body = "<root><device><friendlyName>Half";
            return rep;
        }
        if (r.target == "/noname.xml") {
            rep.body = "<root><device><modelName>X</modelName></device></root>";
            return rep;
        }
        const auto it = names.find(r.target);
        if (it == names.end()) {
            rep.status = 404;
            rep.body = "<html><body>Not Found</body></html>";
            return rep;
        }
        const auto udn = udns.find(r.target);
        rep.body = renderer_description(it->second, udn == udns.end() ? "" : udn->second);
        return rep;
    };
}

}  // namespace velza::testing
