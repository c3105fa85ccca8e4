#pragma once
// The complete bodies of the SOAP requests we send to a renderer: SetAVTransportURI with its
// DIDL-Lite metadata, Play, Pause, Stop, Seek, GetPositionInfo, GetTransportInfo and
// GetCurrentTransportActions on AVTransport, GetMute, SetMute, GetVolume and SetVolume on
// RenderingControl. Pure functions; the bytes are the wire format, so the small XML writer below
// escapes exactly as the renderers in the field have been fed for years.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velza::soapcalls {

// The declaration every body starts with (38 bytes, no line break after it).
inline constexpr std::string_view kXMLHeader = R"(<?xml version="1.0" encoding="utf-8"?>)";

// The namespace under which Samsung televisions read sec:CaptionInfo and sec:CaptionInfoEx.
inline constexpr std::string_view kSecNamespace = "http://www.sec.co.kr/";
// The namespace of the subtitles attributes that Panasonic Viera sets read.
inline constexpr std::string_view kPanasonicNamespace = "http://www.pv.com/pvns/";

// One element of a document to be written: attributes in the given order, then either text or
// children. Every element gets a start and an end tag; nothing is indented.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;
    std::vector<XmlElement> children;
};

// Appends s escaped for text and attribute values: & < > " ' tab LF CR as character
// references, invalid UTF-8 and characters outside the XML range as U+FFFD.
void xml_escape_into(std::string& out, std::string_view s);
[[nodiscard]] std::string xml_escape(std::string_view s);
// The element and its content, without declaration.
[[nodiscard]] std::string xml_marshal(const XmlElement& e);

// How the metadata of a SetAVTransportURI carries subtitles and the title, and which seeks a
// transcoded stream offers: what the renderer's profile asks for (devices/renderer_profiles.h).
// The defaults are what any renderer is sent.
struct DidlStyle {
    bool caption_info = true;          // sec:CaptionInfo and sec:CaptionInfoEx
    bool srt_resource = true;          // a text/srt res beside the media
    bool panasonic_subtitles = false;  // pv:subtitleFileUri and pv:subtitleFileType on the media
    bool ascii_title = false;          // characters outside ASCII left out of dc:title
    bool dot_in_title = false;         // a title with subtitles and no dot gets one at its end
    bool time_seek = false;            // a transcoded stream offers time seeks (DLNA.ORG_OP=10)
    bool byte_seek = true;             // media served with ranges offers byte seeks (OP=01)
    friend bool operator==(const DidlStyle&, const DidlStyle&) = default;
};

// The DLNA.ORG_OP value of a cast's media: byte seeks where it is served with ranges, time seeks
// for a transcode, each where the style offers them. A stream offers one or the other, never both.
[[nodiscard]] std::string seek_operations(bool seekable, bool transcode, const DidlStyle& style);

// How much metadata goes with the URI. Some renderers fail the set-up with the full DIDL and
// take a minimal one (title, class, one res, no subtitles), or only an empty CurrentURIMetaData.
enum class MetadataForm { Full, Minimal, None };
// The form of one offer of the media (a start may try several): which DLNA parameters its res
// names and how much metadata goes with it. The defaults are what every renderer got before.
struct UriOfferForm {
    bool profile_name = true;  // DLNA.ORG_PN in the res's protocolInfo (where the type has one)
    bool flags = true;         // DLNA.ORG_FLAGS in it
    MetadataForm metadata = MetadataForm::Full;
    bool operator==(const UriOfferForm&) const = default;
};

[[nodiscard]] Result<std::string> set_av_transport_soap_build(
    const std::string& media_url, const std::string& media_type, const std::string& subtitles_url,
    bool transcode, bool seekable, const DidlStyle& style = {}, const UriOfferForm& form = {});
// SetNextAVTransportURI: the same item as set_av_transport_soap_build gives, as the track that
// follows the one playing (NextURI and NextURIMetaData).
[[nodiscard]] Result<std::string> set_next_av_transport_soap_build(const std::string& media_url,
                                                                   const std::string& media_type,
                                                                   const std::string& subtitles_url,
                                                                   bool transcode, bool seekable,
                                                                   const DidlStyle& style = {});
[[nodiscard]] Result<std::string> play_soap_build();
[[nodiscard]] Result<std::string> pause_soap_build();
[[nodiscard]] Result<std::string> stop_soap_build();
[[nodiscard]] Result<std::string> get_position_info_soap_build();
[[nodiscard]] Result<std::string> get_transport_info_soap_build();
// A REL_TIME seek; the target is an H:MM:SS text (format_media_time), not checked here.
[[nodiscard]] Result<std::string> seek_soap_build(const std::string& target);
[[nodiscard]] Result<std::string> get_current_transport_actions_soap_build();
// ConnectionManager's GetProtocolInfo (no arguments).
[[nodiscard]] Result<std::string> get_protocol_info_soap_build();
[[nodiscard]] Result<std::string> get_mute_soap_build();
// Only "0" and "1" are accepted.
[[nodiscard]] Result<std::string> set_mute_soap_build(const std::string& number);
[[nodiscard]] Result<std::string> get_volume_soap_build();
// The text goes in as it is (escaped), numbers are not checked.
[[nodiscard]] Result<std::string> set_volume_soap_build(const std::string& v);

}  // namespace velza::soapcalls
