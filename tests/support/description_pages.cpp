#include "tests/support/description_pages.h"

#include <utility>

namespace velza::testing {

std::string renderer_description(const std::string& friendly_name) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<friendlyName>" +
           friendly_name + "</friendlyName></device></root>";
}

HttpFixture::Handler description_pages(std::map<std::string, std::string> names) {
    return [names = std::move(names)](const RecordedRequest& r) {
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
        rep.body = renderer_description(it->second);
        return rep;
    };
}

}  // namespace velza::testing
