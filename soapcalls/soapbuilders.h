#pragma once
// The complete bodies of the SOAP requests we send to a renderer: SetAVTransportURI with its
// DIDL-Lite metadata, Play, Pause, Stop, Seek, GetPositionInfo and GetCurrentTransportActions on
// AVTransport, GetMute, SetMute, GetVolume and SetVolume on RenderingControl. Pure functions; the
// bytes are the wire format, so the small XML writer below escapes exactly as the renderers in the
// field have been fed for years.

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

// One element of a document to be written: attributes in the given order, then either text or
// children. Every element gets a start and an end tag; nothing is indented.
struct XMLElement {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Attrs;
    std::string Text;
    std::vector<XMLElement> Children;
};

// Appends s escaped for text and attribute values: & < > " ' tab LF CR as character
// references, invalid UTF-8 and characters outside the XML range as U+FFFD.
void xmlEscapeInto(std::string& out, std::string_view s);
[[nodiscard]] std::string xmlEscape(std::string_view s);
// The element and its content, without declaration.
[[nodiscard]] std::string xmlMarshal(const XMLElement& e);

[[nodiscard]] Result<std::string> setAVTransportSoapBuild(const std::string& mediaURL,
                                                          const std::string& mediaType,
                                                          const std::string& subtitlesURL,
                                                          bool transcode, bool seekable);
[[nodiscard]] Result<std::string> playSoapBuild();
[[nodiscard]] Result<std::string> pauseSoapBuild();
[[nodiscard]] Result<std::string> stopSoapBuild();
[[nodiscard]] Result<std::string> get_position_info_soap_build();
// A REL_TIME seek; the target is an H:MM:SS text (format_media_time), not checked here.
[[nodiscard]] Result<std::string> seek_soap_build(const std::string& target);
[[nodiscard]] Result<std::string> get_current_transport_actions_soap_build();
[[nodiscard]] Result<std::string> getMuteSoapBuild();
// Only "0" and "1" are accepted.
[[nodiscard]] Result<std::string> setMuteSoapBuild(const std::string& number);
[[nodiscard]] Result<std::string> getVolumeSoapBuild();
// The text goes in as it is (escaped), numbers are not checked.
[[nodiscard]] Result<std::string> setVolumeSoapBuild(const std::string& v);

}  // namespace velza::soapcalls
