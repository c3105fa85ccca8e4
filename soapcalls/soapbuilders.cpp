// SOAP envelopes and DIDL-Lite metadata. The envelope, body and action of each message are
// built as a small element tree and written without white space; the metadata document is
// written first and then travels as the (escaped again) text of CurrentURIMetaData.

#include "soapcalls/soapbuilders.h"

#include <cstdint>
#include <regex>

#include "base/url.h"
#include "utils/dlnatools.h"

namespace velza::soapcalls {

namespace {

// Produces the XML text of the commands and queries sent to a renderer's AVTransport and
// RenderingControl services. A call describes its action as XMLElement values, envelope puts them
// into the SOAP frame, and marshalInto turns the tree into text, with xmlEscapeInto applied to
// every value on the way. Setting the media URI runs through the marshaller twice, first for the
// metadata document and then for the message that carries it as text, and ends with two
// replacements whose order matters. Apart from constants and one compiled regex, nothing outlives
// a call.
constexpr std::string_view kEnvelopeSchema = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEncodingStyle = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::string_view kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or length 0 when the bytes
// there do not form a valid, shortest-form, non-surrogate sequence.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
    // Reads relative to i, which must lie inside the text. The cast keeps bytes above 0x7F from
    // turning negative where char is signed.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        return {c, 1};
    }
    std::size_t need;
    char32_t cp;
    // A continuation byte normally lies in 0x80 to 0xBF; four lead bytes tighten this range for
    // the byte that follows them.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // E0 80 80 would be an overlong zero, hence the raised lower bound. ED A0 80 would be
        // U+D800, a surrogate, hence the lowered upper one.
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        // The same idea for four bytes: F0 must reach at least U+10000, and F4 must not go beyond
        // U+10FFFF.
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // Covers stray continuation bytes, the overlong leads C0 and C1, and F5 to FF.
        return {0, 0};
    }
    // Guards the reads in the loop. With three bytes of text, a three-byte lead at index 1 would
    // need index 3 and is refused.
    if (i + need >= s.size()) {
        return {0, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char t = b(k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            return {0, 0};
        }
        // Shifts in the six payload bits of each byte: for C3 A9 the lead leaves 3, and 3 * 64 +
        // 0x29 gives 0xE9.
        cp = (cp << 6) | (t & 0x3F);
    }
    return {cp, need + 1};
}

// Decoding success is not enough for output: EF BF BE is well-formed UTF-8 for U+FFFE, yet XML
// does not allow that character.
bool inXMLRange(char32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
           (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Recursive, so the call depth equals the nesting of the tree. Names are copied as they stand;
// only values and text are escaped.
void marshalInto(std::string& out, const XMLElement& e) {
    out += '<';
    out += e.Name;
    for (const auto& [name, value] : e.Attrs) {
        out += ' ';
        out += name;
        out += "=\"";
        xmlEscapeInto(out, value);
        out += '"';
    }
    out += '>';
    // Text comes before the children if an element has both; the elements built here have at most
    // one of the two.
    xmlEscapeInto(out, e.Text);
    for (const auto& child : e.Children) {
        marshalInto(out, child);
    }
    out += "</";
    out += e.Name;
    out += '>';
}

XMLElement leaf(std::string name, std::string text) {
    return XMLElement{std::move(name), {}, std::move(text), {}};
}

// s:Envelope > s:Body > the action with its children.
XMLElement envelope(XMLElement action) {
    XMLElement body{"s:Body", {}, "", {std::move(action)}};
    return XMLElement{"s:Envelope",
                      {{"xmlns:s", std::string(kEnvelopeSchema)},
                       {"s:encodingStyle", std::string(kEncodingStyle)}},
                      "",
                      {std::move(body)}};
}

// The namespace is declared on the action element, which is what makes the "u:" in the given name
// resolve. The order of the children is the order of the arguments on the wire.
XMLElement action(std::string name, std::string_view service, std::vector<XMLElement> children) {
    return XMLElement{
        std::move(name), {{"xmlns:u", std::string(service)}}, "", std::move(children)};
}

// Takes the outermost element, as the declaration may appear only once and only at the very start
// of the document.
std::string withHeader(const XMLElement& e) {
    std::string out(kXMLHeader);
    marshalInto(out, e);
    return out;
}

// playSoapBuild, pauseSoapBuild and stopSoapBuild pass their prefixed action name here and add
// nothing else.
Result<std::string> speedActionBuild(const char* name) {
    return withHeader(
        envelope(action(name, kAVTransport, {leaf("InstanceID", "0"), leaf("Speed", "1")})));
}

// Builds the result in a second string in one pass, so text that was just inserted is not matched
// again. An empty search text would loop forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out += to;
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

// Only the major type counts: "image/png" is a photo. Video and everything unrecognised share the
// last return, including types with capitals such as "Audio/mpeg".
std::string itemClass(const std::string& mediaType) {
    std::string major = mediaType.substr(0, mediaType.find('/'));
    if (major == "audio") {
        return "object.item.audioItem.musicTrack";
    }
    if (major == "image") {
        return "object.item.imageItem.photo";
    }
    return "object.item.videoItem.movie";
}

}  // namespace

// Appends to what out already holds and never clears it. The input must not be a view of out,
// which may move its buffer while growing.
void xmlEscapeInto(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    // This numeric form is the one setAVTransportSoapBuild later turns back into a
                    // plain quote; the two spellings have to change together.
                    out += "&#34;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                case '\t':
                    // Written literally, white space of this kind could reach the reader altered,
                    // since XML parsers normalise line ends and attribute values.
                    out += "&#x9;";
                    break;
                case '\n':
                    out += "&#xA;";
                    break;
                case '\r':
                    out += "&#xD;";
                    break;
                default:
                    // Other control characters, such as 0x01, cannot appear in XML 1.0 even as
                    // references, so they are replaced instead of escaped.
                    if (inXMLRange(c)) {
                        out += static_cast<char>(c);
                    } else {
                        out += "\xEF\xBF\xBD";
                    }
            }
            ++i;
            continue;
        }
        auto [cp, len] = decodeUTF8(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the length the lead byte promised, so that a valid
            // character right after a broken sequence is not swallowed.
            ++i;
            continue;
        }
        if (inXMLRange(cp)) {
            // Copies the original bytes, which decodeUTF8 has just found valid, so nothing has to
            // be encoded again.
            out.append(s.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    xmlEscapeInto(out, s);
    return out;
}

std::string xmlMarshal(const XMLElement& e) {
    std::string out;
    marshalInto(out, e);
    return out;
}

Result<std::string> setAVTransportSoapBuild(const std::string& mediaURL,
                                            const std::string& mediaType,
                                            const std::string& subtitlesURL, bool transcode,
                                            bool seekable) {
    std::string upnpClass = itemClass(mediaType);

    // The flag seekable only chooses between "01" and "00" here. A failure ends the call with the
    // cause wrapped into the error.
    auto features = utils::BuildContentFeatures(mediaType, seekable ? "01" : "00", transcode);
    if (!features) {
        return fail_wrap("setAVTransportSoapBuild failed to build contentFeatures",
                         features.error());
    }

    std::string title = mediaURL;
    if (auto u = parse_url(mediaURL)) {
        title = u->path;
        // Strips every leading slash: "//films/a.mp4" gives "films/a.mp4". If nothing but slashes
        // is found, the whole path is erased.
        std::size_t first = title.find_first_not_of('/');
        title.erase(0, first == std::string::npos ? title.size() : first);
    }
    try {
        // A static local, so the pattern is compiled on the first call only. The characters are
        // removed, not escaped, which turns "a&b.mp4" into "ab.mp4".
        static const std::regex unsafe(R"([&<>\\]+)");
        title = std::regex_replace(title, unsafe, "");
    } catch (const std::regex_error& e) {
        return fail_wrap("setAVTransportSoapBuild regex compile error", Error(e.what()));
    }

    // Samsung sets read the captions only from their own elements; the second res serves the
    // renderers that follow the DLNA way.
    bool withSubtitles = subtitlesURL.find("srt") != std::string::npos;
    XMLElement item{"item", {{"id", "1"}, {"parentID", "0"}, {"restricted", "1"}}, "", {}};
    if (withSubtitles) {
        item.Children.push_back({"sec:CaptionInfo", {{"sec:type", "srt"}}, subtitlesURL, {}});
        item.Children.push_back({"sec:CaptionInfoEx", {{"sec:type", "srt"}}, subtitlesURL, {}});
    }
    item.Children.push_back(leaf("dc:title", title));
    item.Children.push_back(leaf("upnp:class", upnpClass));
    // The third field of protocolInfo is the media type exactly as passed in, and the fourth is
    // the feature string built above.
    item.Children.push_back(
        {"res", {{"protocolInfo", "http-get:*:" + mediaType + ":" + *features}}, mediaURL, {}});
    if (withSubtitles) {
        item.Children.push_back(
            {"res", {{"protocolInfo", "http-get:*:text/srt:*"}}, subtitlesURL, {}});
    }
    XMLElement didl{"DIDL-Lite",
                    {{"xmlns", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"},
                     {"xmlns:dc", "http://purl.org/dc/elements/1.1/"},
                     {"xmlns:sec", std::string(kSecNamespace)},
                     {"xmlns:upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"}},
                    "",
                    {std::move(item)}};
    std::string metadata = xmlMarshal(didl);

    // Here the metadata is plain text to the marshaller, so its angle brackets come out as &lt;
    // and &gt; and its attribute quotes as &#34;.
    std::string body =
        xmlMarshal(envelope(action("u:SetAVTransportURI", kAVTransport,
                                   {leaf("InstanceID", "0"), leaf("CurrentURI", mediaURL),
                                    leaf("CurrentURIMetaData", metadata)})));
    // Renderers read the metadata with plain quotes and single-escaped ampersands; this is
    // the form they have always been given.
    replaceAll(body, "&#34;", "\"");
    // Comes second because a quote that was data in the metadata now reads &amp;#34; and must
    // survive as &#34;. Run first, this step would expose it to the quote replacement, and the
    // attribute holding it would end too soon.
    replaceAll(body, "&amp;", "&");
    return std::string(kXMLHeader) + body;
}

Result<std::string> playSoapBuild() {
    return speedActionBuild("u:Play");
}

Result<std::string> pauseSoapBuild() {
    return speedActionBuild("u:Pause");
}

Result<std::string> stopSoapBuild() {
    return speedActionBuild("u:Stop");
}

Result<std::string> get_position_info_soap_build() {
    return withHeader(
        envelope(action("u:GetPositionInfo", kAVTransport, {leaf("InstanceID", "0")})));
}

// The target is a position measured from the start of the track, not an offset from the current
// one.
Result<std::string> seek_soap_build(const std::string& target) {
    return withHeader(envelope(
        action("u:Seek", kAVTransport,
               {leaf("InstanceID", "0"), leaf("Unit", "REL_TIME"), leaf("Target", target)})));
}

Result<std::string> get_current_transport_actions_soap_build() {
    return withHeader(
        envelope(action("u:GetCurrentTransportActions", kAVTransport, {leaf("InstanceID", "0")})));
}

Result<std::string> getMuteSoapBuild() {
    return withHeader(envelope(action("u:GetMute", kRenderingControl,
                                      {leaf("InstanceID", "0"), leaf("Channel", "Master")})));
}

// The argument is compared as text before anything is built, so an empty string or "2" returns the
// error and no message.
Result<std::string> setMuteSoapBuild(const std::string& number) {
    if (number != "0" && number != "1") {
        return fail("setMuteSoapBuild input error. Was expecting 0 or 1.");
    }
    return withHeader(envelope(
        action("u:SetMute", kRenderingControl,
               {leaf("InstanceID", "0"), leaf("Channel", "Master"), leaf("DesiredMute", number)})));
}

Result<std::string> getVolumeSoapBuild() {
    return withHeader(envelope(action("u:GetVolume", kRenderingControl,
                                      {leaf("InstanceID", "0"), leaf("Channel", "Master")})));
}

// The value is escaped like any other text, so markup characters in it cannot break the envelope.
Result<std::string> setVolumeSoapBuild(const std::string& v) {
    return withHeader(envelope(
        action("u:SetVolume", kRenderingControl,
               {leaf("InstanceID", "0"), leaf("Channel", "Master"), leaf("DesiredVolume", v)})));
}

}  // namespace velza::soapcalls
