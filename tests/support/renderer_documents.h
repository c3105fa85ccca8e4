#pragma once
// Device description documents of renderers: the lab's own, as gmediarender and rygel-playbin
// sent them in the lab and as Kodi sends its own, and documents built in the shape that each
// television family's descriptions have (the fields that tell a family apart, and the service
// paths of FakeRenderer, so that a fake can serve one as its own).

#include <string>

namespace velza::testing {

// A document kept in tests/support/descriptions/ ("gmediarender.xml", "rygel-playbin.xml",
// "kodi.xml"); fails the test (and gives "") when it cannot be read.
[[nodiscard]] std::string lab_description(const std::string& file);

// The fields of a family's description that a renderer profile is matched on.
struct FamilyDevice {
    std::string friendly_name{};
    std::string manufacturer{};
    std::string model_name{};
    std::string model_number{};
    std::string device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
    std::string udn = "uuid:family-renderer";
    std::string extra{};  // more elements of the device, as written ("<sec:ProductCap>...")
};

// A whole description of that device, with FakeRenderer's AVTransport, RenderingControl and
// ConnectionManager paths; an empty field leaves its element out.
[[nodiscard]] std::string family_description(const FamilyDevice& device);

}  // namespace velza::testing
