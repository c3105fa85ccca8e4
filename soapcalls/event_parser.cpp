// The parser of GENA event notifications: the AVTransport's transport state and actions, and the
// RenderingControl's volume and mute of the Master channel. Renderers differ in prefixes and
// namespace declarations, so every element is matched by its local name and anything unknown is
// skipped.

#include "base/text.h"
#include "base/xml.h"
#include "soapcalls/cast_record.h"

namespace velza::soapcalls {

namespace {

// An attribute of an element by its local name; nullopt when it has none.
std::optional<std::string> attribute_of(const pugi::xml_node& el, std::string_view name) {
    std::optional<std::string> value;
    for (auto a = el.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        if (n.substr(n.find(':') + 1) == name) {
            value = a.value();
        }
    }
    return value;
}

// The val attribute of an element (its prefix ignored); nullopt when it has none.
std::optional<std::string> val_of(const pugi::xml_node& el) {
    return attribute_of(el, "val");
}

// Volume and Mute are told per channel; the level a front end shows is the Master's. An element
// without a channel is taken as the Master's: some renderers leave it out when they have one.
bool master_channel(const pugi::xml_node& el) {
    auto channel = attribute_of(el, "channel");
    return !channel || *channel == "Master";
}

// A UPnP boolean: "1", "true" or "yes" for true, "0", "false" or "no" for false (any case).
std::optional<bool> upnp_boolean(std::string_view v) {
    for (const char* yes : {"1", "true", "yes"}) {
        if (iequals(v, yes)) {
            return true;
        }
    }
    for (const char* no : {"0", "false", "no"}) {
        if (iequals(v, no)) {
            return false;
        }
    }
    return std::nullopt;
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
                    // A value that is no number (or no boolean) tells nothing: the last
                    // known level stays.
                    for (const auto& el : children_local(instance, "Volume")) {
                        if (auto v = val_of(el); v && master_channel(el)) {
                            if (auto n = whole_number<long long>(trim(*v, kHttpWhiteSpace))) {
                                changes.volume = *n;
                            }
                        }
                    }
                    for (const auto& el : children_local(instance, "Mute")) {
                        if (auto v = val_of(el); v && master_channel(el)) {
                            if (auto m = upnp_boolean(trim(*v, kHttpWhiteSpace))) {
                                changes.mute = *m;
                            }
                        }
                    }
                    for (const auto& el : children_local(instance, "TransportStatus")) {
                        if (auto v = val_of(el); v && !v->empty()) {
                            changes.transport_status = std::move(v);
                        }
                    }
                }
            }
        }
    }
    return changes;
}

}  // namespace velza::soapcalls
