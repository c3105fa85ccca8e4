#pragma once
// The description server behind scripted SSDP answers, for the discovery tests: each location
// answers with the device description of a renderer of that name, and a few fixed locations
// answer the ways a broken device does.

#include <map>
#include <string>

#include "tests/support/http_fixture.h"

namespace velza::testing {

// A device description with only a friendlyName and, when given, a UDN: what discovery reads.
[[nodiscard]] std::string renderer_description(const std::string& friendly_name,
                                               const std::string& udn = "");

// A handler for HttpFixture: at a path of `names`, the description of the renderer named there;
// "/fail.xml" hangs up, "/garbled.xml" is cut short, "/noname.xml" has no friendlyName, and any
// other path is a 404 HTML page. A path of `udns` gives its renderer that UDN.
[[nodiscard]] HttpFixture::Handler description_pages(std::map<std::string, std::string> names,
                                                     std::map<std::string, std::string> udns = {});

}  // namespace velza::testing
