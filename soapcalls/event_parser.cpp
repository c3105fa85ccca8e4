// The parser of GENA event notifications. Renderers differ in prefixes and namespace
// declarations, so every element is matched by its local name and anything unknown is skipped.

#include "base/xml.h"
#include "soapcalls/cast_record.h"

namespace velza::soapcalls {

namespace {

// The val attribute of an element (its prefix ignored); nullopt when it has none.
std::optional<std::string> val_of(const pugi::xml_node& el) {
    std::optional<std::string> val;
    for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        if (n.substr(n.find(':') + 1) == "val") {
            val = a.value();
        }
    }
    return val;
}

}  // namespace

Result<EventChanges> parse_event_notification(const std::string& xml) {
    auto doc = parse_xml_root(xml, "propertyset");
    if (!doc) {
        return fail_wrap("EventNotifyParser unmarshal error", doc.error());
    }
    // A body may carry several properties or instances; like a decoder that fills one record
    // from every match, the last value present wins. A variable a body leaves out stays nullopt:
    // renderers send only what changed. An empty TransportState names no state, so it counts as
    // left out; an empty CurrentTransportActions is a value (nothing may be done).
    EventChanges changes;
    for (const auto& property : children_local(doc->root(), "property")) {
        for (const auto& last_change : children_local(property, "LastChange")) {
            for (const auto& event : children_local(last_change, "Event")) {
                for (const auto& instance : children_local(event, "InstanceID")) {
                    for (const auto& el : children_local(instance, "CurrentTransportActions")) {
                        if (auto v = val_of(el)) {
                            changes.transport_actions = std::move(v);
                        }
                    }
                    for (const auto& el : children_local(instance, "TransportState")) {
                        if (auto v = val_of(el); v && !v->empty()) {
                            changes.transport_state = std::move(v);
                        }
                    }
                }
            }
        }
    }
    return changes;
}

}  // namespace velza::soapcalls
