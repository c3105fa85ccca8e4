// Fuzz target: a device description document as a renderer (or anything answering on the
// network) serves it, read both ways: for the friendly name and for the service URLs, which must
// stay on the description's host; and for who the renderer is, which always names one of the
// catalogue's profiles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "devices/renderer_profiles.h"
#include "fuzz/require.h"
#include "soapcalls/description.h"

using velza::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)velza::soapcalls::friendly_name_from_description(body);
    if (auto id = velza::soapcalls::device_identity_from_description(body)) {
        // The description's own texts stand for the request headers too: those are outside
        // input as well.
        const auto& p = velza::devices::match_profile(*id, {id->model_name, id->friendly_name});
        require(velza::devices::find_profile(p.name) == &p);
        for (const std::string* field :
             {&id->manufacturer, &id->model_name, &id->model_number, &id->device_type, &id->udn}) {
            require(field->find_first_of(" \t\r\n") != 0);
        }
    }
    auto ex = velza::soapcalls::services_from_description(
        "http://192.168.1.20:49152/desc/device.xml", body);
    if (ex) {
        // A returned record always holds the AVTransport pair, each a valid request target.
        require(!ex->av_transport_control_url.empty() && !ex->av_transport_event_url.empty());
        require(velza::parse_request_uri(ex->av_transport_control_url).has_value());
        require(velza::parse_request_uri(ex->av_transport_event_url).has_value());
        require(ex->rendering_control_url.empty() ||
                velza::parse_request_uri(ex->rendering_control_url).has_value());
        // Every URL stays on the description's host, and none keeps the blanks around it.
        for (const std::string* u : {&ex->av_transport_control_url, &ex->av_transport_event_url,
                                     &ex->rendering_control_url}) {
            if (u->empty()) {
                continue;
            }
            auto parsed = velza::parse_url(*u);
            require(parsed && parsed->hostname() == "192.168.1.20");
            require(u->find_first_of(" \t\r\n") != 0 && !u->ends_with(' ') && !u->ends_with('\n'));
        }
    }
    return 0;
}
