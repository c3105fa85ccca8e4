// XML reading on pugixml with the error wording of the common streaming decoders, because those
// texts reach users inside wrapped errors ("DMRextractor unmarshal error: ...").

#include "base/xml.h"

#include <cstring>

#include "base/quote.h"
#include "base/text.h"

namespace velza {

namespace {

int line_at(std::string_view text, std::size_t offset) {
    // An offset past the end is cut to the text size, so the loop stays inside the view and the
    // last line is reported.
    offset = std::min(offset, text.size());
    int line = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
        }
    }
    return line;
}

Error syntax_error(std::string_view text, std::size_t offset, const std::string& reason) {
    return Error("XML syntax error on line " + std::to_string(line_at(text, offset)) + ": " +
                 reason);
}

// The value of a pseudo-attribute of a declaration: encoding="x" or encoding='x'.
std::string decl_value(std::string_view decl, std::string_view name) {
    // A hit counts only when an equals sign and an opening quote follow it; otherwise the search
    // resumes one byte further on. With decl ` encoding="x"` the name is found at 1, "=" stands at
    // 9, the quotes at 10 and 12, and substr(11, 1) gives "x".
    for (std::size_t pos = decl.find(name); pos != std::string_view::npos;
         pos = decl.find(name, pos + 1)) {
        std::size_t i = pos + name.size();
        while (i < decl.size() &&
               (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) {
            ++i;
        }
        if (i >= decl.size() || decl[i] != '=') {
            continue;
        }
        ++i;
        while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t')) {
            ++i;
        }
        if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) {
            continue;
        }
        const char q = decl[i];
        const auto end = decl.find(q, i + 1);
        // A value whose quote never closes reads as absent, so the caller treats it like a missing
        // pseudo-attribute.
        if (end == std::string_view::npos) {
            return {};
        }
        return std::string(decl.substr(i + 1, end - i - 1));
    }
    return {};
}

// Every XML declaration, wherever it stands, must not name an encoding other than UTF-8: the
// bytes would otherwise be read in the wrong character set.
Status check_declarations(std::string_view text) {
    // This is a plain text search rather than a parse, so a declaration inside a comment or a
    // CDATA section is checked as well. The step of 5 is the length of "<?xml".
    for (std::size_t pos = text.find("<?xml"); pos != std::string_view::npos;
         pos = text.find("<?xml", pos + 5)) {
        const std::size_t after = pos + 5;
        if (after < text.size() && text[after] != ' ' && text[after] != '\t' &&
            text[after] != '\r' && text[after] != '\n' && text[after] != '?') {
            continue;  // another processing instruction such as <?xml-stylesheet
        }
        // Without a closing "?>" the rest of the text is taken as the declaration. The missing end
        // itself is left for the parser to report.
        const auto end = text.find("?>", after);
        const auto decl =
            text.substr(after, end == std::string_view::npos ? text.npos : end - after);
        const std::string ver = decl_value(decl, "version");
        // An absent version passes, and so does an absent encoding below: only a value that is
        // present and different is refused.
        if (!ver.empty() && ver != "1.0") {
            return fail("xml: unsupported version " + quote(ver) +
                        "; only version 1.0 is supported");
        }
        const std::string enc = decl_value(decl, "encoding");
        if (!enc.empty() && !iequals(enc, "utf-8")) {
            return fail("xml: encoding " + quote(enc) +
                        " declared but Decoder.CharsetReader is nil");
        }
    }
    return {};
}

// The local name of the first start tag after the prolog, and the offset past it; empty when
// the prolog does not lead to one.
std::string first_element_name(std::string_view t) {
    std::size_t i = 0;
    for (;;) {
        // strchr also matches the terminating zero of its set, so a NUL byte in the text would
        // count as white space without the last test.
        while (i < t.size() && std::strchr(" \t\r\n", t[i]) != nullptr && t[i] != 0) {
            ++i;
        }
        // Comments must be tested before the general "<!" case, which stops at the first ">": in
        // `<!-- a > b -->` that would end the skip inside the comment.
        if (t.substr(i, 4) == "<!--") {
            const auto e = t.find("-->", i + 4);
            if (e == std::string_view::npos) {
                return {};
            }
            i = e + 3;
        } else if (t.substr(i, 2) == "<?") {
            const auto e = t.find("?>", i + 2);
            if (e == std::string_view::npos) {
                return {};
            }
            i = e + 2;
        } else if (t.substr(i, 2) == "<!") {
            const auto e = t.find('>', i + 2);
            if (e == std::string_view::npos) {
                return {};
            }
            i = e + 1;
        } else {
            break;
        }
    }
    if (i >= t.size() || t[i] != '<') {
        return {};
    }
    std::size_t j = i + 1;
    while (j < t.size() && std::strchr(" \t\r\n/>", t[j]) == nullptr) {
        ++j;
    }
    std::string_view name = t.substr(i + 1, j - i - 1);
    // With no delimiter after the name there is no telling whether it is whole: "<ro" may be the
    // start of "<root". The empty result makes parse_impl report the syntax error instead of a
    // wrong element.
    if (j >= t.size()) {
        return {};  // the tag itself is cut off
    }
    const auto colon = name.find(':');
    if (colon != std::string_view::npos) {
        name = name.substr(colon + 1);
    }
    return std::string(name);
}

// The same prefix rule as local_name, for names cut out of raw text, where there is no pugixml
// node to ask.
std::string local_of(std::string_view name) {
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The local name of the innermost element still open at `limit`, found with a light scan that
// knows comments, CDATA, processing instructions, declarations and quoted attribute values.
std::string open_element_at(std::string_view t, std::size_t limit) {
    // Names of the elements opened and not yet closed, outermost first. The back is the innermost
    // one, which is the result.
    std::vector<std::string> stack;
    std::size_t i = 0;
    // Moves i past the next `end`, or to the end of the text when there is none, which also ends
    // the scan.
    auto skip_to = [&](std::string_view end) {
        const auto e = t.find(end, i);
        i = e == std::string_view::npos ? t.size() : e + end.size();
    };
    while (i < limit && i < t.size()) {
        if (t[i] != '<') {
            ++i;
            continue;
        }
        if (t.substr(i, 4) == "<!--") {
            skip_to("-->");
        } else if (t.substr(i, 9) == "<![CDATA[") {
            skip_to("]]>");
        } else if (t.substr(i, 2) == "<?") {
            skip_to("?>");
        } else if (t.substr(i, 2) == "<!") {
            skip_to(">");
        } else if (t.substr(i, 2) == "</") {
            // The end tag's name is not compared. reason_for passes the position of the first
            // mismatch the parser met, so the end tags before it are taken to fit their start
            // tags.
            if (!stack.empty()) {
                stack.pop_back();
            }
            skip_to(">");
        } else {
            std::size_t j = i + 1;
            while (j < t.size() && std::strchr(" \t\r\n/>", t[j]) == nullptr) {
                ++j;
            }
            const std::string name = local_of(t.substr(i + 1, j - i - 1));
            char quote_char = 0;
            // A ">" inside a quoted value does not end the tag: in `<a t="x>y">` only the last one
            // does. A quote of the other kind inside a value is plain text.
            while (j < t.size() && (quote_char != 0 || t[j] != '>')) {
                if (quote_char == 0 && (t[j] == '"' || t[j] == '\'')) {
                    quote_char = t[j];
                } else if (t[j] == quote_char) {
                    quote_char = 0;
                }
                ++j;
            }
            // A self-closing tag opens nothing, so `<a><b/>` leaves only "a" on the stack. A tag
            // cut off by the end of the text is not pushed either.
            if (j < t.size() && t[j - 1] != '/') {
                stack.push_back(name);
            }
            i = j + 1;
        }
    }
    return stack.empty() ? std::string() : stack.back();
}

// Turns pugixml's status into the decoder wording. For `<a><b></a>` the offset is 8, just after
// "</": the closing name is "a", the scan up to 6 leaves "b" open, and the text is "element <b>
// closed by </a>".
std::string reason_for(const pugi::xml_parse_result& r, std::string_view text) {
    const auto off = static_cast<std::size_t>(r.offset);
    // An element left open at the end is reported as a mismatch that points past the last tag.
    if (off >= text.size() || (r.status == pugi::status_end_element_mismatch &&
                               (off < 2 || text.substr(off - 2, 2) != "</"))) {
        return "unexpected EOF";
    }
    if (r.status == pugi::status_end_element_mismatch) {
        const auto end = text.find_first_of(" \t\r\n>", off);
        // If no delimiter follows, end is npos and substr simply takes the name up to the end of
        // the text.
        const std::string closing = local_of(text.substr(off, end - off));
        // The test above has returned for offsets below 2, so off - 2 cannot wrap. It is the "<"
        // of the faulty end tag, which keeps that tag itself out of the scan.
        const std::string open = open_element_at(text, off - 2);
        if (open.empty()) {
            return "unexpected end element </" + closing + ">";
        }
        return "element <" + open + "> closed by </" + closing + ">";
    }
    switch (r.status) {
        case pugi::status_unrecognized_tag:
            return "expected element name after <";
        case pugi::status_bad_pi:
            return "invalid processing instruction";
        case pugi::status_bad_comment:
            return "invalid sequence \"--\" not allowed in comments";
        case pugi::status_bad_cdata:
            return "invalid <![CDATA[ section";
        case pugi::status_bad_doctype:
            return "invalid <!DOCTYPE declaration";
        case pugi::status_bad_pcdata:
            return "invalid character data";
        case pugi::status_bad_start_element:
            return "invalid start tag";
        case pugi::status_bad_attribute:
            return "attribute name without = in element";
        case pugi::status_bad_end_element:
            return "invalid end tag";
        case pugi::status_end_element_mismatch:
            return "element closed by a different end tag";
        default:
            return r.description();
    }
}

Result<XmlDoc> parse_impl(std::string_view text, std::string_view root_name,
                          BlankText blanks = BlankText::Drop) {
    // This comes before the UTF-8 check so that an ISO-8859-1 document is refused for its declared
    // encoding, not for the first accented byte that happens to be invalid UTF-8.
    if (auto st = check_declarations(text); !st) {
        return fail(st.error());
    }
    if (const auto bad = invalid_utf8_at(text); bad != std::string_view::npos) {
        return fail(syntax_error(text, bad, "invalid UTF-8"));
    }
    // Nodes are only handles into this document, so it is shared: it lives as long as some copy of
    // the XmlDoc does. load_buffer parses a private copy, so the caller's text need not outlive
    // the call.
    auto doc = std::make_shared<pugi::xml_document>();
    // Default flags skip any XML declaration, also one standing mid-document.
    const unsigned flags =
        pugi::parse_default | (blanks == BlankText::Keep ? pugi::parse_ws_pcdata : 0U);
    const auto res = doc->load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
    if (!res) {
        if (res.status == pugi::status_no_document_element) {
            return fail("EOF");
        }
        // A streaming decoder meets the wrong document element before any later fault.
        if (!root_name.empty()) {
            // The failed parse gives no dependable tree, so the name is read from the raw text.
            // With root_name "root", `<html><br></html>` reports the unexpected <html> rather than
            // the mismatched <br>.
            const std::string first = first_element_name(text);
            if (!first.empty() && first != root_name) {
                return fail("expected element type <" + std::string(root_name) + "> but have <" +
                            first + ">");
            }
        }
        return fail(
            syntax_error(text, static_cast<std::size_t>(res.offset), reason_for(res, text)));
    }
    XmlDoc out{doc};
    if (!out.root()) {
        return fail("EOF");
    }
    // The comparison is case-sensitive and ignores the prefix. An empty root_name, as parse_xml
    // passes, accepts any document element.
    if (!root_name.empty() && local_name(out.root()) != root_name) {
        return fail("expected element type <" + std::string(root_name) + "> but have <" +
                    std::string(local_name(out.root())) + ">");
    }
    return out;
}

}  // namespace

// An XmlDoc without a document gives a null node, which the lookups below accept and answer with
// nothing found. The node must not be used after the last XmlDoc that shares the document is gone.
pugi::xml_node XmlDoc::root() const {
    return doc ? doc->document_element() : pugi::xml_node();
}

Result<XmlDoc> parse_xml(std::string_view text, BlankText blanks) {
    // Exceptions, such as a failed allocation, become an error result, so callers have one failure
    // path to handle.
    try {
        return parse_impl(text, {}, blanks);
    } catch (const std::exception& e) {
        return fail(std::string("xml: ") + e.what());
    }
}

Result<XmlDoc> parse_xml_root(std::string_view text, std::string_view root_name) {
    try {
        return parse_impl(text, root_name);
    } catch (const std::exception& e) {
        return fail(std::string("xml: ") + e.what());
    }
}

// The view points into the document's own storage, so it must not outlive the document. A null
// node has the name "", which comes back unchanged.
std::string_view local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_local(const pugi::xml_node& parent, std::string_view name) {
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
        // The type test matters because processing instructions carry names too and could
        // otherwise match.
        if (c.type() == pugi::node_element && local_name(c) == name) {
            return c;
        }
    }
    return {};
}

std::vector<pugi::xml_node> children_local(const pugi::xml_node& parent, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (auto c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) {
            out.push_back(c);
        }
    }
    return out;
}

// Each step takes the first match and never goes back. If the first of two "device" children lacks
// "friendlyName", the result is null even when the second has one. An empty list returns `from`
// itself.
pugi::xml_node child_path(const pugi::xml_node& from,
                          std::initializer_list<std::string_view> names) {
    pugi::xml_node n = from;
    for (const auto name : names) {
        if (!n) {
            break;
        }
        n = child_local(n, name);
    }
    return n;
}

// Text of nested elements is left out, and the pieces around them are joined: `a<b>x</b>c` gives
// "ac". Blank-only pieces appear only if the document was parsed with BlankText::Keep.
std::string element_text(const pugi::xml_node& n) {
    std::string out;
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            out += c.value();
        }
    }
    return out;
}

// The first match in document order wins, whatever its prefix: for `r:id="1" id="2"`, "id" gives
// "1". An empty value and a missing attribute look the same to the caller.
std::string attr_local(const pugi::xml_node& n, std::string_view name) {
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view an = a.name();
        const auto colon = an.find(':');
        if (colon != std::string_view::npos) {
            an = an.substr(colon + 1);
        }
        if (an == name) {
            return a.value();
        }
    }
    return {};
}

}  // namespace velza
