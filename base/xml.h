#pragma once
// XML reading on pugixml. Elements are matched by local name (any prefix ignored). Documents that
// declare an encoding other than UTF-8 are refused. An XML declaration that stands in the middle
// of a document (real renderers put one inside LastChange, which appears once unescaped) is
// skipped. Error texts follow the common decoder wording:
//   "EOF"                                         empty input / nothing but white space
//   "XML syntax error on line N: <reason>"        malformed input
//   "xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"
// and parse_xml_root gives "expected element type <root> but have <html>".

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velza {

struct XmlDoc {
    std::shared_ptr<pugi::xml_document> doc;
    [[nodiscard]] pugi::xml_node root() const;  // the document element
};

// Character data that is nothing but white space is dropped, unless it is asked to be kept
// (a name read as it stands).
enum class BlankText { Drop, Keep };
[[nodiscard]] Result<XmlDoc> parse_xml(std::string_view text, BlankText blanks = BlankText::Drop);
// Like parse_xml, and the document element's local name must be `root_name`.
[[nodiscard]] Result<XmlDoc> parse_xml_root(std::string_view text, std::string_view root_name);

// The name without its prefix: "s:Body" -> "Body".
[[nodiscard]] std::string_view local_name(const pugi::xml_node& n);
// First child element with that local name (null node when none).
[[nodiscard]] pugi::xml_node child_local(const pugi::xml_node& parent, std::string_view name);
// Every child element with that local name, in document order.
[[nodiscard]] std::vector<pugi::xml_node> children_local(const pugi::xml_node& parent,
                                                         std::string_view name);
// Follows a path of local names from `from`: child_path(root, {"device", "friendlyName"}).
[[nodiscard]] pugi::xml_node child_path(const pugi::xml_node& from,
                                        std::initializer_list<std::string_view> names);
// The concatenated character data directly inside an element (entities decoded).
[[nodiscard]] std::string element_text(const pugi::xml_node& n);
// Attribute value by local name ("" when absent).
[[nodiscard]] std::string attr_local(const pugi::xml_node& n, std::string_view name);

}  // namespace velza
