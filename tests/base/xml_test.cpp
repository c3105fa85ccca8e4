// XML reading: local names, declared encodings, declarations mid-document, and the error texts.

#include <gtest/gtest.h>

#include "base/xml.h"

namespace velza {
namespace {

// Parses small documents and checks lookups by local name, which ignore name-space prefixes, as
// well as the exact texts of failures. Lookups chain: a child or path lookup gives a node, which
// is empty if nothing matched, and its text or attribute is read from there. parse_xml_root also
// checks the name of the root element, while parse_xml takes no such name.
TEST(Xml, ReadsByLocalName) {
    const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:d="urn:x">
  <d:device>
    <friendlyName>Living &amp; Room</friendlyName>
    <serviceList>
      <service><serviceType>urn:a</serviceType></service>
      <d:service><serviceType>urn:b</serviceType></d:service>
    </serviceList>
    <note><![CDATA[a<b]]> tail</note>
    <item d:val="7" plain="p"/>
  </d:device>
</root>)";
    auto x = parse_xml_root(doc, "root");
    ASSERT_TRUE(x.has_value()) << x.error().message();
    EXPECT_EQ(local_name(x->root()), "root");
    // "device" finds the element written d:device, and the entity in the text comes back as a
    // plain "&".
    EXPECT_EQ(element_text(child_path(x->root(), {"device", "friendlyName"})), "Living & Room");
    auto services = children_local(child_path(x->root(), {"device", "serviceList"}), "service");
    // Plain and prefixed services both count, in document order. The check is fatal because
    // services[1] is read next.
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(element_text(child_local(services[1], "serviceType")), "urn:b");
    // CDATA and the text after it are joined into one string, and the "<" inside is not taken for
    // markup.
    EXPECT_EQ(element_text(child_path(x->root(), {"device", "note"})), "a<b tail");
    auto item = child_path(x->root(), {"device", "item"});
    EXPECT_EQ(attr_local(item, "val"), "7");
    EXPECT_EQ(attr_local(item, "plain"), "p");
    // A missing attribute reads as empty text, so this result does not tell it from one that is
    // present but empty.
    EXPECT_EQ(attr_local(item, "none"), "");
    // The path already breaks off at "missing"; looking for "x" below an empty node must give an
    // empty node again.
    EXPECT_FALSE(child_path(x->root(), {"device", "missing", "x"}));
}

TEST(Xml, DeclarationInTheMiddleIsSkipped) {
    // What LastChange looks like once unescaped by a real renderer.
    const char* doc =
        "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>"
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event><InstanceID val=\"0\">"
        "<TransportState val=\"PLAYING\"/></InstanceID></Event></LastChange></e:property>"
        "</e:propertyset>";
    // XML allows a declaration only at the very start, so a strict parser would refuse this text.
    auto x = parse_xml(doc);
    ASSERT_TRUE(x.has_value()) << x.error().message();
    auto ts =
        child_path(x->root(), {"property", "LastChange", "Event", "InstanceID", "TransportState"});
    EXPECT_EQ(attr_local(ts, "val"), "PLAYING");
}

TEST(Xml, Errors) {
    struct Case {
        std::string text;
        const char* root;  // nullptr: parse_xml
        const char* message;
    };
    const Case cases[] = {
        {"", nullptr, "EOF"},
        {"  \n\t ", "root", "EOF"},
        {"<!-- only a comment -->", "root", "EOF"},
        {"<html><body>Not Found</body></html>", "root",
         "expected element type <root> but have <html>"},
        {"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head></html>", "root",
         "expected element type <root> but have <html>"},
        {"<s:Envelope xmlns:s=\"x\"/>", "root", "expected element type <root> but have <Envelope>"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root/>", "root",
         "xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"},
        {"<root><a><?xml version='1.0' encoding='windows-1252'?></a></root>", nullptr,
         "xml: encoding \"windows-1252\" declared but Decoder.CharsetReader is nil"},
        {"<root>\n<a>\n</b></root>", "root",
         "XML syntax error on line 3: element <a> closed by </b>"},
        {"<root>\n<a>", "root", "XML syntax error on line 2: unexpected EOF"},
        {"<s:root><!-- </x> --><a k='>' j=\"/>\"><b/><![CDATA[</a>]]></s:c></s:root>", "root",
         "XML syntax error on line 1: element <a> closed by </c>"},
        {"<root>caf\xe9</root>", "root", "XML syntax error on line 1: invalid UTF-8"},
        {"not xml at all", "root", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto x = c.root ? parse_xml_root(c.text, c.root) : parse_xml(c.text);
        ASSERT_FALSE(x.has_value());
        EXPECT_EQ(x.error().message(), c.message);
    }
    // Upper- and lower-case spellings of UTF-8 are the same encoding.
    for (const char* enc : {"UTF-8", "utf-8", "Utf-8"}) {
        auto x = parse_xml_root(
            std::string("<?xml version=\"1.0\" encoding=\"") + enc + "\"?><root/>", "root");
        EXPECT_TRUE(x.has_value()) << enc;
    }
}

}  // namespace
}  // namespace velza
