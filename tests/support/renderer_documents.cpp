/*
 * Supplies device descriptions as strings, either read whole from a file in the source tree or put
 * together from the fields of a FamilyDevice. Neither way parses or checks the XML, so a caller
 * gets exactly the text that was stored or passed in.
 */
#include "tests/support/renderer_documents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velza::testing {

std::string lab_description(const std::string& file) {
    const std::string path = std::string(VELZA_SOURCE_DIR) + "/tests/support/descriptions/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The failure is not fatal: the test goes on with "" after it.
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream out;
    // An empty file also gives "", but without a test failure.
    out << in.rdbuf();
    return out.str();
}

std::string family_description(const FamilyDevice& d) {
    // Values go in unescaped, so a name with an ampersand has to be passed as "&amp;". An empty
    // model_number gives no modelNumber element at all, not an empty one.
    auto element = [](const std::string& name, const std::string& value) {
        return value.empty() ? std::string() : "<" + name + ">" + value + "</" + name + ">";
    };
    // The root declares the dlna and sec prefixes, so d.extra may use both; another prefix has to
    // bring its own declaration. The service URLs start with a slash and so resolve against the
    // host and port the description came from, whatever its own path.
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0")"
           R"( xmlns:sec="http://www.sec.co.kr/dlna"><specVersion><major>1</major>)"
           R"(<minor>0</minor></specVersion><device>)" +
           element("deviceType", d.device_type) + element("friendlyName", d.friendly_name) +
           element("manufacturer", d.manufacturer) + element("modelName", d.model_name) +
           element("modelNumber", d.model_number) + element("UDN", d.udn) + d.extra +
           "<serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
           "<SCPDURL>/AVTransport/scpd.xml</SCPDURL>"
           "<controlURL>/AVTransport/control</controlURL>"
           "<eventSubURL>/AVTransport/event</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
           "<SCPDURL>/RenderingControl/scpd.xml</SCPDURL>"
           "<controlURL>/RenderingControl/control</controlURL>"
           "<eventSubURL>/RenderingControl/event</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
           "<SCPDURL>/ConnectionManager/scpd.xml</SCPDURL>"
           "<controlURL>/ConnectionManager/control</controlURL>"
           "<eventSubURL>/ConnectionManager/event</eventSubURL></service>"
           "</serviceList></device></root>";
}

}  // namespace velza::testing
