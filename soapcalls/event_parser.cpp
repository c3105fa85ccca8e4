// The parser of GENA event notifications. Renderers differ in prefixes and namespace
// declarations, so every element is matched by its local name and anything unknown is skipped.

#include "base/xml.h"
#include "soapcalls/cast_record.h"

namespace velza::soapcalls {

Result<std::pair<std::string, std::string>> parse_event_notification(const std::string& xml) {
    auto doc = parse_xml_root(xml, "propertyset");
    if (!doc) {
        return fail_wrap("EventNotifyParser unmarshal error", doc.error());
    }
    // A body may carry several properties or instances; like a decoder that fills one record
    // from every match, the last value present wins.
    std::string actions, state;
    for (const auto& property : children_local(doc->root(), "property")) {
        for (const auto& last_change : children_local(property, "LastChange")) {
            for (const auto& event : children_local(last_change, "Event")) {
                for (const auto& instance : children_local(event, "InstanceID")) {
                    for (const auto& el : children_local(instance, "CurrentTransportActions")) {
                        for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
                            std::string_view n = a.name();
                            if (n.substr(n.find(':') + 1) == "val") {
                                actions = a.value();
                            }
                        }
                    }
                    for (const auto& el : children_local(instance, "TransportState")) {
                        for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
                            std::string_view n = a.name();
                            if (n.substr(n.find(':') + 1) == "val") {
                                state = a.value();
                            }
                        }
                    }
                }
            }
        }
    }
    return std::pair{actions, state};
}

}  // namespace velza::soapcalls
