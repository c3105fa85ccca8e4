// The Sink list of a renderer and the media plan of a cast.

#include "soapcalls/sink_protocols.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/xml.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"
#include "utils/transcoding.h"

namespace velza::soapcalls {

namespace {

// "Video/X-Matroska; codecs=x" -> "video/x-matroska", then the one spelling of its family.
std::string canonical_type(std::string_view type) {
    // The cut at ';' comes before the trim, so that "video/mp4 ; x=1" loses the blank ahead of the
    // semicolon too. Without a ';' find gives npos and the whole text stays.
    type = trim(type.substr(0, type.find(';')), kCWhiteSpace);
    std::string out(type);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::vector<std::pair<std::string_view, std::string_view>> kSameType = {
        {"video/x-mkv", "video/x-matroska"}, {"video/mkv", "video/x-matroska"},
        {"video/flv", "video/x-flv"},        {"audio/x-flac", "audio/flac"},
        {"audio/x-wav", "audio/wav"},        {"audio/wave", "audio/wav"},
    };
    // The aliases are lower case, so this lookup has to follow the lowering above. It makes one
    // pass only: a new alias must map straight to its final spelling, not to another alias.
    for (const auto& [alias, type_name] : kSameType) {
        if (out == alias) {
            return std::string(type_name);
        }
    }
    return out;
}

// Splits at commas and drops the backslash of an escaped character: "a\,b,c" gives "a,b" and "c".
// A backslash at the very end has nothing to keep and stays as text.
std::vector<std::string> split_entries(std::string_view sink) {
    std::vector<std::string> entries;
    std::string current;
    for (std::size_t i = 0; i < sink.size(); ++i) {
        if (sink[i] == '\\' && i + 1 < sink.size()) {
            current += sink[++i];
        } else if (sink[i] == ',') {
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current += sink[i];
        }
    }
    // The last entry has no comma after it. An empty list therefore gives one empty entry, which
    // parse_sink_protocols skips for want of a colon.
    entries.push_back(std::move(current));
    return entries;
}

}  // namespace

// Only media_type is brought to its canonical spelling here; types must hold canonical names
// already, as parse_sink_protocols stores them. An empty list accepts nothing.
bool SinkProtocols::accepts(std::string_view media_type) const {
    const std::string want = canonical_type(media_type);
    const std::string major = want.substr(0, want.find('/'));
    // GStreamer names the whole MP4/QuickTime family "video/quicktime", and renderers built on
    // it (gmediarender) list only that; the other way round does not hold, as many televisions
    // play MP4 and no QuickTime.
    const bool mp4 = want == "video/mp4";
    for (const auto& type : types) {
        if (type == "*" || type == want || type == major + "/*" ||
            (mp4 && type == "video/quicktime")) {
            return true;
        }
    }
    return false;
}

SinkProtocols parse_sink_protocols(std::string_view sink) {
    SinkProtocols out;
    for (const auto& entry : split_entries(sink)) {
        // protocol:network:contentFormat:additionalInfo
        std::string_view e = trim(entry, kCWhiteSpace);
        // For "http-get:*:video/mp4:X" the colons are at 8, 10 and 20, so the format is the 9
        // characters from 11. The first two colons are required; without the third the entry still
        // counts, and later ones stay in the info.
        auto first = e.find(':');
        if (first == std::string_view::npos) {
            continue;
        }
        auto second = e.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        auto third = e.find(':', second + 1);
        std::string_view protocol = trim(e.substr(0, first), kCWhiteSpace);
        std::string_view format =
            e.substr(second + 1,
                     third == std::string_view::npos ? std::string_view::npos : third - second - 1);
        if (!iequals(protocol, "http-get") && protocol != "*") {
            continue;
        }
        std::string type = canonical_type(format);
        // An entry with an empty format can still add a profile below, and many add a type without
        // one, so types and profiles do not line up by index.
        if (!type.empty()) {
            out.types.push_back(std::move(type));
        }
        if (third != std::string_view::npos) {
            std::string info(e.substr(third + 1));
            std::transform(info.begin(), info.end(), info.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (auto pn = info.find("DLNA.ORG_PN="); pn != std::string::npos) {
                // 12 is the length of "DLNA.ORG_PN=". The search runs on the upper-case copy, so
                // the key is found in whatever case the renderer writes it.
                std::string name = info.substr(pn + 12);
                name = name.substr(0, name.find(';'));
                if (!name.empty()) {
                    out.profiles.push_back(std::move(name));
                }
            }
        }
    }
    return out;
}

Result<SinkProtocols> parse_protocol_info_answer(std::string_view body) {
    auto doc = parse_xml_root(body, "Envelope");
    if (!doc) {
        return fail_wrap("GetProtocolInfo XML Decode error", doc.error());
    }
    return parse_sink_protocols(
        element_text(child_path(doc->root(), {"Body", "GetProtocolInfoResponse", "Sink"})));
}

Result<SinkProtocols> get_sink_protocols(const std::string& connection_manager_url) {
    // Asked at the start of every cast, which must not wait long for a nice-to-know.
    auto answer =
        soap_call(connection_manager_url, SoapAction::GetProtocolInfo,
                  get_protocol_info_soap_build(), CallBounds{.whole = kSinkProtocolsTimeout},
                  CallSteps{.parse = "GetProtocolInfo parse error",
                            .build = "",
                            .send = "GetProtocolInfo Do POST error"});
    if (!answer) {
        return fail(answer.error());
    }
    // This has to come before the parse: parse_protocol_info_answer does not look for a fault, so
    // a refusal would lose its message there.
    if (auto fault = answer->refusal()) {
        return fail_wrap("GetProtocolInfo refused", Error(fault->message()));
    }
    return parse_protocol_info_answer(answer->body);
}

// Settles a requested video transcode first, then an audio file the list lacks, and otherwise
// serves the source type as it is.
MediaPlan plan_media(const std::string& source_type, bool transcode_asked,
                     const std::optional<SinkProtocols>& sink) {
    MediaPlan plan;
    plan.media_type = source_type;
    // An empty list counts as unknown; otherwise accepts() would turn down every type, and audio
    // would be noted as unlisted for no reason.
    const bool known = sink && !sink->types.empty();
    plan.transcodable = source_type.find("video") != std::string::npos;
    if (transcode_asked && plan.transcodable) {
        plan.transcode = true;
        // Most televisions play MPEG-TS and few FLV: the renderer's own name for it.
        plan.media_type = utils::kMpegTsMediaType;
        if (known) {
            const auto ts =
                std::find_if(sink->types.begin(), sink->types.end(),
                             [](const std::string& t) { return utils::is_mpeg_ts_type(t); });
            // A listed MPEG-TS type wins over FLV whatever their order in the list. With neither,
            // the default set above stands.
            if (ts != sink->types.end()) {
                plan.media_type = *ts;
            } else if (sink->accepts(utils::kFlvMediaType)) {
                plan.media_type = utils::kFlvMediaType;
            }
        }
        return plan;
    }
    if (known && !sink->accepts(source_type)) {
        if (source_type.starts_with("audio/")) {
            // The order is the preference: for audio/flac and a list of audio/l16 and audio/aac,
            // audio/mpeg is turned down and audio/aac chosen. accepts() ignores case, so
            // "audio/L16" matches the stored "audio/l16" but is announced with its capital.
            for (const char* target : {"audio/mpeg", "audio/aac", "audio/x-aac", "audio/L16"}) {
                if (sink->accepts(target)) {
                    plan.transcode = true;
                    plan.media_type = target;
                    return plan;
                }
            }
        }
        // Reached by audio with no target in the list and by any other unlisted type, such as a
        // video nobody asked to transcode; transcode stays false.
        plan.unlisted_type = source_type;
    }
    return plan;
}

}  // namespace velza::soapcalls
