// SOAP envelopes and DIDL-Lite metadata. The envelope, body and action of each message are
// built as a small element tree and written without white space; the metadata document is
// written first and then travels as the (escaped again) text of CurrentURIMetaData.

#include "soapcalls/soap_builders.h"

#include <cstdint>
#include <regex>

#include "base/url.h"
#include "soapcalls/soap_call.h"
#include "utils/dlna.h"

namespace velza::soapcalls {

namespace {

// Builds the request texts as trees of XmlElement: leaf makes the arguments, action wraps them and
// binds the u prefix to a service, envelope adds the SOAP frame, and marshal_into writes the tree
// depth first, escaping text and attribute values on the way. Most builders finish in with_header.
// The SetAVTransportURI builder first marshals a DIDL-Lite tree to a string, puts that string into
// the action as text, and so has it escaped a second time before some of the escapes are undone in
// the finished body. The SetNextAVTransportURI builder reuses that body and renames its tags.
// Nothing is sent here, and failures come back as a Result.
constexpr std::string_view kEnvelopeSchema = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEncodingStyle = "http://schemas.xmlsoap.org/soap/encoding/";
// These three are filled by a call at start-up. service_type only returns literals and reads no
// other static object, so the initialisation order between source files does not matter to them.
const std::string_view kAVTransport = service_type(SoapService::AVTransport);
const std::string_view kRenderingControl = service_type(SoapService::RenderingControl);
const std::string_view kConnectionManager = service_type(SoapService::ConnectionManager);

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or length 0 when the bytes
// there do not form a valid, shortest-form, non-surrogate sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    // Reads relative to i without a bounds check: i itself must lie inside s, and the later bytes
    // are read only after the length check below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        return {c, 1};
    }
    std::size_t need;
    char32_t cp;
    // The allowed range of the second byte only; the lead bytes E0, ED, F0 and F4 narrow it, which
    // is what keeps out overlong forms, surrogates and values above 10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in
    // the last branch together with stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {0, 0};
    }
    // i + need is the index of the last byte of the sequence, so equality with the size already
    // means that it is cut off.
    if (i + need >= s.size()) {
        return {0, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char t = b(k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            return {0, 0};
        }
        // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29
        // gives E9 with a length of 2.
        cp = (cp << 6) | (t & 0x3F);
    }
    return {cp, need + 1};
}

// The characters XML 1.0 allows. For ASCII this drops the control characters other than tab, LF
// and CR; of what decode_utf8 lets through beyond ASCII, it drops just FFFE and FFFF.
bool in_xml_range(char32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
           (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Appends e and its whole subtree to out, calling itself for each child. Text is written before
// the children, and an element with neither still gets both tags. Names of elements and attributes
// go out unescaped, so they must be valid XML names already; only values and text may hold outside
// data.
void marshal_into(std::string& out, const XmlElement& e) {
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attrs) {
        out += ' ';
        out += name;
        out += "=\"";
        xml_escape_into(out, value);
        out += '"';
    }
    out += '>';
    xml_escape_into(out, e.text);
    for (const auto& child : e.children) {
        marshal_into(out, child);
    }
    out += "</";
    out += e.name;
    out += '>';
}

XmlElement leaf(std::string name, std::string text) {
    return XmlElement{std::move(name), {}, std::move(text), {}};
}

// s:Envelope > s:Body > the action with its children.
XmlElement envelope(XmlElement action) {
    XmlElement body{"s:Body", {}, "", {std::move(action)}};
    return XmlElement{"s:Envelope",
                      {{"xmlns:s", std::string(kEnvelopeSchema)},
                       {"s:encodingStyle", std::string(kEncodingStyle)}},
                      "",
                      {std::move(body)}};
}

// The name must carry the u: prefix, since xmlns:u is declared on this very element and binds just
// that prefix. The service given here has to be the one whose type soap_call later puts into the
// SOAPAction header.
XmlElement action(std::string name, std::string_view service, std::vector<XmlElement> children) {
    return XmlElement{
        std::move(name), {{"xmlns:u", std::string(service)}}, "", std::move(children)};
}

std::string with_header(const XmlElement& e) {
    std::string out(kXMLHeader);
    marshal_into(out, e);
    return out;
}

Result<std::string> speed_action_build(const char* name) {
    return with_header(
        envelope(action(name, kAVTransport, {leaf("InstanceID", "0"), leaf("Speed", "1")})));
}

// One pass from left to right into a new string; inserted text is never searched again, so
// "&amp;amp;" becomes "&amp;" and not "&". from must not be empty, because the search would then
// find the same place for ever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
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

// Decides by the part before the slash, compared with case: "audio/mpeg" gives "audio". A type
// without a slash is compared whole, and everything that is neither audio nor image, the empty
// text included, counts as a video.
std::string item_class(const std::string& media_type) {
    std::string major = media_type.substr(0, media_type.find('/'));
    if (major == "audio") {
        return "object.item.audioItem.musicTrack";
    }
    if (major == "image") {
        return "object.item.imageItem.photo";
    }
    return "object.item.videoItem.movie";
}

}  // namespace

// Walks s by ASCII byte or by decoded sequence and appends to out. s must not point into out,
// whose buffer may move while it grows.
void xml_escape_into(std::string& out, std::string_view s) {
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
                    // The numeric form matters beyond this function: set_av_transport_soap_build
                    // searches its finished body for exactly this text to restore the quotes of
                    // the metadata.
                    out += "&#34;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                case '\t':
                    out += "&#x9;";
                    break;
                case '\n':
                    out += "&#xA;";
                    break;
                case '\r':
                    out += "&#xD;";
                    break;
                default:
                    if (in_xml_range(c)) {
                        out += static_cast<char>(c);
                    } else {
                        out += "\xEF\xBF\xBD";
                    }
            }
            ++i;
            continue;
        }
        auto [cp, len] = decode_utf8(s, i);
        // Moves on by one byte only, so that a valid character right after a broken one is still
        // found. Each bad byte gives its own U+FFFD: a cut-off E2 82 at the end yields two.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (in_xml_range(cp)) {
            out.append(s.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
}

std::string xml_escape(std::string_view s) {
    std::string out;
    xml_escape_into(out, s);
    return out;
}

std::string xml_marshal(const XmlElement& e) {
    std::string out;
    marshal_into(out, e);
    return out;
}

// A transcode with time_seek gives "10" whatever seekable says. Without time_seek a transcode is
// judged like any other media, so seekable and byte_seek together still give "01", and everything
// else "00".
std::string seek_operations(bool seekable, bool transcode, const DidlStyle& style) {
    if (transcode && style.time_seek) {
        return "10";
    }
    return seekable && style.byte_seek ? "01" : "00";
}

// Works in three stages: the DLNA features and the title are derived from the arguments, the DIDL
// tree is put together as style and form ask, and the marshalled DIDL becomes the text of
// CurrentURIMetaData. The order in which children and attributes are pushed is their order on the
// wire.
Result<std::string> set_av_transport_soap_build(const std::string& media_url,
                                                const std::string& media_type,
                                                const std::string& subtitles_url, bool transcode,
                                                bool seekable, const DidlStyle& style,
                                                const UriOfferForm& form) {
    std::string upnp_class = item_class(media_type);

    auto features = utils::build_content_features(
        media_type, seek_operations(seekable, transcode, style), transcode,
        utils::FeatureParts{.profile_name = form.profile_name, .flags = form.flags});
    if (!features) {
        return fail_wrap("setAVTransportSoapBuild failed to build contentFeatures",
                         features.error());
    }

    // The whole URL serves as the title when it cannot be parsed. Otherwise it is the path without
    // its leading slashes, so "/media/a.mp4" becomes "media/a.mp4" and a path of slashes alone
    // leaves an empty title.
    std::string title = media_url;
    if (auto u = parse_url(media_url)) {
        title = u->path;
        std::size_t first = title.find_first_not_of('/');
        title.erase(0, first == std::string::npos ? title.size() : first);
    }
    try {
        // Compiled once, on the first call; should the constructor throw, the static stays
        // uninitialised and the next call tries again. Runs of the four characters are cut out,
        // not replaced: "a&b<c" turns into "abc".
        static const std::regex unsafe(R"([&<>\\]+)");
        title = std::regex_replace(title, unsafe, "");
    } catch (const std::regex_error& e) {
        return fail_wrap("setAVTransportSoapBuild regex compile error", Error(e.what()));
    }

    // Samsung sets read the captions only from their own elements; the second res serves the
    // renderers that follow the DLNA way, Panasonic's attributes the Viera sets.
    // A minimal DIDL carries none: its renderers stumble over anything beyond one res.
    bool with_subtitles =
        form.metadata == MetadataForm::Full && subtitles_url.find("srt") != std::string::npos;
    if (style.ascii_title) {
        // Works on bytes, yet leaves no half characters: in UTF-8 every byte of a character
        // outside ASCII is 0x80 or above, so such a character goes as a whole.
        std::erase_if(title, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }
    // Looks for a dot anywhere in the title, not just at an extension: "film" becomes "film."
    // while "a.b/film" stays as it is.
    if (style.dot_in_title && with_subtitles && title.find('.') == std::string::npos) {
        title += '.';
    }
    XmlElement item{"item", {{"id", "1"}, {"parentID", "0"}, {"restricted", "1"}}, "", {}};
    if (with_subtitles && style.caption_info) {
        item.children.push_back({"sec:CaptionInfo", {{"sec:type", "srt"}}, subtitles_url, {}});
        item.children.push_back({"sec:CaptionInfoEx", {{"sec:type", "srt"}}, subtitles_url, {}});
    }
    item.children.push_back(leaf("dc:title", title));
    item.children.push_back(leaf("upnp:class", upnp_class));
    // The fourth field of protocolInfo is the features text built above, so a video/mp4 res reads
    // "http-get:*:video/mp4:" followed by those parameters.
    XmlElement media{
        "res", {{"protocolInfo", "http-get:*:" + media_type + ":" + *features}}, media_url, {}};
    // Kept in one flag because two places depend on it: the pv: attributes on the res here and the
    // xmlns:pv declaration on the root further down. One without the other would leave an
    // undeclared prefix or a needless namespace. The attributes must be added before media is
    // moved into the item.
    const bool panasonic = with_subtitles && style.panasonic_subtitles;
    if (panasonic) {
        media.attrs.push_back({"pv:subtitleFileUri", subtitles_url});
        media.attrs.push_back({"pv:subtitleFileType", "srt"});
    }
    item.children.push_back(std::move(media));
    if (with_subtitles && style.srt_resource) {
        item.children.push_back(
            {"res", {{"protocolInfo", "http-get:*:text/srt:*"}}, subtitles_url, {}});
    }
    XmlElement didl{"DIDL-Lite",
                    {{"xmlns", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"},
                     {"xmlns:dc", "http://purl.org/dc/elements/1.1/"},
                     {"xmlns:sec", std::string(kSecNamespace)},
                     {"xmlns:upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"}},
                    "",
                    {std::move(item)}};
    if (panasonic) {
        didl.attrs.push_back({"xmlns:pv", std::string(kPanasonicNamespace)});
    }
    // The pv namespace needs no such removal: with_subtitles is false for any form but Full, so it
    // was never added.
    if (form.metadata == MetadataForm::Minimal) {
        // Nothing a renderer could stumble over: no Samsung namespace without its elements.
        std::erase_if(didl.attrs, [](const auto& a) { return a.first == "xmlns:sec"; });
    }
    // With None the element is still sent, but empty. The features and the title have been worked
    // out by then all the same, so a failure there also fails this form.
    std::string metadata = form.metadata == MetadataForm::None ? std::string() : xml_marshal(didl);

    // Marshalling escapes the metadata a second time: <item id="1"> stands in the body as &lt;item
    // id=&#34;1&#34;&gt;, and an ampersand from a URL in it as &amp;amp;.
    std::string body =
        xml_marshal(envelope(action("u:SetAVTransportURI", kAVTransport,
                                    {leaf("InstanceID", "0"), leaf("CurrentURI", media_url),
                                     leaf("CurrentURIMetaData", metadata)})));
    // Renderers read the metadata with plain quotes and single-escaped ampersands; this is
    // the form they have always been given.
    replace_all(body, "&#34;", "\"");
    // Has to come after the quotes. A quote inside a metadata attribute value stands here as
    // &amp;#34;, which the first replacement does not match and this one turns into &#34;; in the
    // other order it would end up as a bare quote.
    replace_all(body, "&amp;", "&");
    return std::string(kXMLHeader) + body;
}

// Takes no UriOfferForm, so the defaults apply: full metadata with the profile name and the flags.
// An error comes back unchanged, still under the name setAVTransportSoapBuild.
Result<std::string> set_next_av_transport_soap_build(const std::string& media_url,
                                                     const std::string& media_type,
                                                     const std::string& subtitles_url,
                                                     bool transcode, bool seekable,
                                                     const DidlStyle& style) {
    auto body = set_av_transport_soap_build(media_url, media_type, subtitles_url, transcode,
                                            seekable, style);
    if (!body) {
        return body;
    }
    // The next track is described as the current one would be: only the action's names differ.
    // The metadata is escaped inside its element, so these tags stand nowhere else.
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{
                                       "u:SetAVTransportURI", "u:SetNextAVTransportURI"},
                                   {"<CurrentURI>", "<NextURI>"},
                                   {"</CurrentURI>", "</NextURI>"},
                                   {"<CurrentURIMetaData>", "<NextURIMetaData>"},
                                   {"</CurrentURIMetaData>", "</NextURIMetaData>"}}) {
        // The action's name is searched without brackets, so one pair changes its start and end
        // tag. The other patterns include the closing bracket; "<CurrentURI>" therefore cannot
        // match the beginning of "<CurrentURIMetaData>", and the order of the pairs does not
        // matter.
        replace_all(*body, from, to);
    }
    return body;
}

Result<std::string> play_soap_build() {
    return speed_action_build("u:Play");
}

Result<std::string> pause_soap_build() {
    return speed_action_build("u:Pause");
}

Result<std::string> stop_soap_build() {
    return speed_action_build("u:Stop");
}

Result<std::string> get_position_info_soap_build() {
    return with_header(
        envelope(action("u:GetPositionInfo", kAVTransport, {leaf("InstanceID", "0")})));
}

Result<std::string> get_transport_info_soap_build() {
    return with_header(
        envelope(action("u:GetTransportInfo", kAVTransport, {leaf("InstanceID", "0")})));
}

// REL_TIME makes the target a position within the current track, such as "0:01:30".
Result<std::string> seek_soap_build(const std::string& target) {
    return with_header(envelope(
        action("u:Seek", kAVTransport,
               {leaf("InstanceID", "0"), leaf("Unit", "REL_TIME"), leaf("Target", target)})));
}

// The empty list of children leaves an action element with only its namespace, written as a start
// and an end tag.
Result<std::string> get_protocol_info_soap_build() {
    return with_header(envelope(action("u:GetProtocolInfo", kConnectionManager, {})));
}

Result<std::string> get_current_transport_actions_soap_build() {
    return with_header(
        envelope(action("u:GetCurrentTransportActions", kAVTransport, {leaf("InstanceID", "0")})));
}

Result<std::string> get_mute_soap_build() {
    return with_header(envelope(action("u:GetMute", kRenderingControl,
                                       {leaf("InstanceID", "0"), leaf("Channel", "Master")})));
}

// Compares the text itself, so "true", "01" and an empty string fail before any envelope is built.
Result<std::string> set_mute_soap_build(const std::string& number) {
    if (number != "0" && number != "1") {
        return fail("setMuteSoapBuild input error. Was expecting 0 or 1.");
    }
    return with_header(envelope(
        action("u:SetMute", kRenderingControl,
               {leaf("InstanceID", "0"), leaf("Channel", "Master"), leaf("DesiredMute", number)})));
}

Result<std::string> get_volume_soap_build() {
    return with_header(envelope(action("u:GetVolume", kRenderingControl,
                                       {leaf("InstanceID", "0"), leaf("Channel", "Master")})));
}

// Neither the range nor the sign is looked at, so the caller has to keep the value within what the
// renderer takes.
Result<std::string> set_volume_soap_build(const std::string& v) {
    return with_header(envelope(
        action("u:SetVolume", kRenderingControl,
               {leaf("InstanceID", "0"), leaf("Channel", "Master"), leaf("DesiredVolume", v)})));
}

}  // namespace velza::soapcalls
