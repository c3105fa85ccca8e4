// The SOAP bodies byte for byte: renderers in the field parse them with very different care, so
// the exact bytes, not an equivalent document, are what we promise.

#include "soapcalls/soap_builders.h"

#include <gtest/gtest.h>

#include <functional>

namespace velza::soapcalls {
namespace {

// Spelled out here instead of reusing kXMLHeader, so that a change to the builders' constant fails
// the tests rather than moving the expectation along with it.
const std::string kDecl = R"(<?xml version="1.0" encoding="utf-8"?>)";
// The two raw literals join into one line; the blank that ends the first separates the two
// attributes and is part of the expected bytes.
const std::string kEnvOpen =
    R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)";
const std::string kEnvClose = "</s:Body></s:Envelope>";
// The same in each expected body: transcoding and seekability change DLNA.ORG_OP and DLNA.ORG_CI,
// but not this value.
const std::string kFlags = "01700000000000000000000000000000";
// The metadata travels as text inside a SOAP argument, so its angle brackets are escaped while the
// quotes around attributes stay bare. The sec namespace is declared even when no subtitle element
// uses it; the pv namespace is absent because only the Panasonic style adds it.
const std::string kDidlOpen =
    R"(&lt;DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:sec="http://www.sec.co.kr/" )"
    R"(xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"&gt;&lt;item id="1" parentID="0" )"
    R"(restricted="1"&gt;)";
// The action's u prefix is bound to one of these two service types: transport actions use this
// one, mute and volume the next.
const std::string kAVT = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kRC = "urn:schemas-upnp-org:service:RenderingControl:1";

// Two inputs try to bring in a line break: the volume text holds a real one, and %0A in the media
// URL becomes one when the title is decoded from the path. Both have to leave as character
// references.
TEST(SoapBuilders, DeclarationIs38BytesAndNoBodyHasALineBreak) {
    // The size is checked first because the loop below cuts exactly 38 bytes off each body to
    // compare them with the declaration.
    ASSERT_EQ(kXMLHeader.size(), 38u);
    ASSERT_EQ(std::string(kXMLHeader), kDecl);
    // std::function gives all builders one signature without arguments: those that take none go in
    // directly, the others through a lambda that fixes their input.
    std::vector<std::pair<const char*, std::function<Result<std::string>()>>> builders = {
        {"SetAVTransportURI",
         [] {
             return set_av_transport_soap_build("http://10.0.0.2:3500/a%0Ab.mp4", "video/mp4",
                                                "http://10.0.0.2:3500/a.srt", false, true);
         }},
        {"SetNextAVTransportURI",
         [] {
             return set_next_av_transport_soap_build("http://10.0.0.2:3500/b.mp4", "video/mp4",
                                                     "http://10.0.0.2:3500/b.srt", false, true);
         }},
        {"Play", play_soap_build},
        {"Pause", pause_soap_build},
        {"Stop", stop_soap_build},
        {"GetMute", get_mute_soap_build},
        {"SetMute", [] { return set_mute_soap_build("1"); }},
        {"GetVolume", get_volume_soap_build},
        {"SetVolume", [] { return set_volume_soap_build("line\nfeed"); }},
    };
    for (const auto& [name, build] : builders) {
        SCOPED_TRACE(name);
        auto body = build();
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(body->substr(0, 38), kDecl);
        EXPECT_EQ(body->find('\n'), std::string::npos);
        EXPECT_EQ(body->find('\r'), std::string::npos);
        // Arguments with no content need a start and an end tag as well. Tags inside the metadata
        // are escaped, so this search sees only those of the envelope and the action.
        EXPECT_EQ(body->find("/>"), std::string::npos) << "no empty-element tags";
    }
}

// The next track of a gapless queue is described as a current one is; only the names of the
// action and of its two arguments differ (rygel and Kodi read NextURI and NextURIMetaData).
TEST(SoapBuilders, SetNextAVTransportURIDescribesTheNextTrackAsTheCurrentOne) {
    // Both bodies are built from the same five arguments, so any difference between them comes
    // from the builders alone.
    auto next = set_next_av_transport_soap_build("http://10.0.0.2:3500/b.mp4", "video/mp4",
                                                 "http://10.0.0.2:3500/b.srt", false, true);
    auto current = set_av_transport_soap_build("http://10.0.0.2:3500/b.mp4", "video/mp4",
                                               "http://10.0.0.2:3500/b.srt", false, true);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(current) << current.error().message();
    // Running from the action's start tag into the metadata, this pins the order InstanceID,
    // NextURI, NextURIMetaData with nothing in between.
    const std::string head = "<u:SetNextAVTransportURI xmlns:u=\"" + kAVT +
                             "\"><InstanceID>0</InstanceID><NextURI>http://10.0.0.2:3500/b.mp4"
                             "</NextURI><NextURIMetaData>" +
                             kDidlOpen;
    EXPECT_NE(next->find(head), std::string::npos) << *next;
    EXPECT_TRUE(
        next->ends_with("</NextURIMetaData></u:SetNextAVTransportURI></s:Body>"
                        "</s:Envelope>"))
        << *next;
    // CurrentURI is also the beginning of CurrentURIMetaData, so one search rules out both of the
    // other action's argument names.
    EXPECT_EQ(next->find("CurrentURI"), std::string::npos) << *next;
    // The metadata itself is the current track's, byte for byte.
    const auto metadata_of = [](const std::string& body, const std::string& tag) {
        // The 2 stands for the angle brackets around the tag name: for NextURIMetaData the text
        // starts 15 + 2 = 17 bytes after the match. The tag has to be present in the body. The
        // first end tag found is the right one, since markup within the metadata is escaped.
        const auto a = body.find("<" + tag + ">") + tag.size() + 2;
        return body.substr(a, body.find("</" + tag + ">") - a);
    };
    EXPECT_EQ(metadata_of(*next, "NextURIMetaData"), metadata_of(*current, "CurrentURIMetaData"));
    // Without this, two bodies that had both lost their subtitles would pass the comparison above.
    EXPECT_NE(metadata_of(*next, "NextURIMetaData").find("b.srt"), std::string::npos);
}

TEST(SoapBuilders, SimpleBodiesByteForByte) {
    struct Case {
        const char* name;
        std::function<Result<std::string>()> build;
        // Only the action element; the declaration and the envelope are added around it when
        // comparing.
        std::string action;
    };
    // Pause and Stop carry the Speed argument just as Play does, and these bytes are part of what
    // is pinned. The volume is passed on as text: an empty one gives an empty DesiredVolume
    // element rather than an error, unlike SetMute, which refuses whatever is not 0 or 1.
    std::vector<Case> cases = {
        {"Play", play_soap_build,
         "<u:Play xmlns:u=\"" + kAVT + "\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Play>"},
        {"Pause", pause_soap_build,
         "<u:Pause xmlns:u=\"" + kAVT + "\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Pause>"},
        {"Stop", stop_soap_build,
         "<u:Stop xmlns:u=\"" + kAVT + "\"><InstanceID>0</InstanceID><Speed>1</Speed></u:Stop>"},
        {"GetMute", get_mute_soap_build,
         "<u:GetMute xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:GetMute>"},
        {"SetMute 0", [] { return set_mute_soap_build("0"); },
         "<u:SetMute xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
             "<DesiredMute>0</DesiredMute></u:SetMute>"},
        {"SetMute 1", [] { return set_mute_soap_build("1"); },
         "<u:SetMute xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
             "<DesiredMute>1</DesiredMute></u:SetMute>"},
        {"GetVolume", get_volume_soap_build,
         "<u:GetVolume xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:GetVolume>"},
        {"SetVolume 35", [] { return set_volume_soap_build("35"); },
         "<u:SetVolume xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
             "<DesiredVolume>35</DesiredVolume></u:SetVolume>"},
        // Not checked, only escaped: the renderer decides what it makes of it.
        {"SetVolume text", [] { return set_volume_soap_build("loud & <clear>"); },
         "<u:SetVolume xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
             "<DesiredVolume>loud &amp; &lt;clear&gt;</DesiredVolume></u:SetVolume>"},
        {"SetVolume empty", [] { return set_volume_soap_build(""); },
         "<u:SetVolume xmlns:u=\"" + kRC +
             "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
             "<DesiredVolume></DesiredVolume></u:SetVolume>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = c.build();
        ASSERT_TRUE(body) << body.error().message();
        // Equality of the whole string also catches a stray byte before the declaration or after
        // the envelope, which a search for the action would miss.
        EXPECT_EQ(*body, kDecl + kEnvOpen + c.action + kEnvClose);
    }
}

// The check is on the text and not on its numeric value: 01 and a 1 after a blank are refused
// although they read as one, and 10 is refused although it starts with an accepted digit.
TEST(SoapBuilders, SetMuteAcceptsOnlyZeroAndOne) {
    for (const char* input : {"true", "", "10", "01", " 1", "2", "false"}) {
        SCOPED_TRACE(input);
        auto body = set_mute_soap_build(input);
        // The error may be read only when there is no body, so this has to stop the test if the
        // input was accepted.
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), "setMuteSoapBuild input error. Was expecting 0 or 1.");
    }
}

// Markup characters become references, and whatever XML cannot carry becomes U+FFFD, so escaping
// has no failure case and the builders can pass on any bytes.
TEST(SoapBuilders, EscapingTable) {
    struct Case {
        std::string in, out;
    };
    // Broken UTF-8 is replaced byte by byte: E2 82 without its third byte gives two U+FFFD, and F4
    // 90 80 80, beyond the last code point, gives four. U+FFFE is well-formed UTF-8 that XML
    // excludes, so its three bytes give just one. Some literals are split because a hex escape
    // would swallow a following letter such as b, and the NUL case passes a length because a C
    // string would end there.
    std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"&", "&amp;"},
        {"<>", "&lt;&gt;"},
        {"\"", "&#34;"},
        {"'", "&#39;"},
        {"\t\n\r", "&#x9;&#xA;&#xD;"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},            // valid two-byte sequence
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // euro sign
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},  // four bytes
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself stays
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                     // stray byte
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form, byte by byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short at the end
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"},  // cut short before ASCII
        {std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},  // outside the XML range
        {"\x01\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not an XML character
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xml_escape(c.in), c.out);
    }
    // Attribute values follow the same table.
    XmlElement e{"e", {{"a", "\"x'&\n"}}, "t", {}};
    // The attribute holds a quote, x, an apostrophe, an ampersand and a line feed; all but the x
    // come out as references. Left raw, the quote would end the attribute, and an XML parser would
    // turn the line feed into a blank.
    EXPECT_EQ(xml_marshal(e), R"(<e a="&#34;x&#39;&amp;&#xA;">t</e>)");
}

// Each row fixes a complete body, so the order of the elements is pinned too: captions, title,
// class, the media's res and then the subtitles' res.
TEST(SoapBuilders, SetAVTransportURIBodiesByteForByte) {
    struct Case {
        const char* name;
        // Captions appear only if subs looks like an SRT address. The audio row passes a bare
        // server address and the FLV row an empty one, and both bodies have no caption elements
        // and no text/srt res.
        std::string media, type, subs;
        // With the default style, seekable sets the last digit of DLNA.ORG_OP (01 or 00) and
        // transcode sets DLNA.ORG_CI (1 or 0). The FLV row, transcoded and not seekable, expects
        // OP=00 and CI=1.
        bool transcode, seekable;
        std::string expected;
    };
    const std::string set_open =
        "<u:SetAVTransportURI xmlns:u=\"" + kAVT + "\"><InstanceID>0</InstanceID><CurrentURI>";
    const std::string set_close = "</CurrentURIMetaData></u:SetAVTransportURI>";
    // The title is the last path segment, percent-decoded, without &, <, > and backslash.
    // Tom%20&%20Jerry's%20%3Cbest%3E.mp3 thus becomes Tom, two blanks, Jerry's best.mp3, as the
    // blanks on both sides of the dropped ampersand stay. Quotes are kept and escaped. DLNA.ORG_PN
    // is written for the MP4 and MP3 rows and left out for WebP and for the transcoded video.
    std::vector<Case> cases = {
        {"video with subtitles, blanks percent-encoded", "http://192.168.1.10:3500/my%20movie.mp4",
         "video/mp4", "http://192.168.1.10:3500/my%20movie.srt", false, true,
         set_open + "http://192.168.1.10:3500/my%20movie.mp4</CurrentURI><CurrentURIMetaData>" +
             kDidlOpen +
             R"(&lt;sec:CaptionInfo sec:type="srt"&gt;http://192.168.1.10:3500/my%20movie.srt)"
             R"(&lt;/sec:CaptionInfo&gt;&lt;sec:CaptionInfoEx sec:type="srt"&gt;)"
             R"(http://192.168.1.10:3500/my%20movie.srt&lt;/sec:CaptionInfoEx&gt;)"
             R"(&lt;dc:title&gt;my movie.mp4&lt;/dc:title&gt;)"
             R"(&lt;upnp:class&gt;object.item.videoItem.movie&lt;/upnp:class&gt;)"
             R"(&lt;res protocolInfo="http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;)"
             R"(DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=)" +
             kFlags +
             R"("&gt;http://192.168.1.10:3500/my%20movie.mp4&lt;/res&gt;)"
             R"(&lt;res protocolInfo="http-get:*:text/srt:*"&gt;)"
             R"(http://192.168.1.10:3500/my%20movie.srt&lt;/res&gt;)"
             R"(&lt;/item&gt;&lt;/DIDL-Lite&gt;)" +
             set_close},
        {"audio without subtitles, & ' < > in the name",
         "http://10.0.0.2:3500/Tom%20&%20Jerry's%20%3Cbest%3E.mp3", "audio/mpeg",
         "http://10.0.0.2:3500/", false, false,
         // The ampersand stands bare in CurrentURI and single-escaped in the metadata.
         set_open +
             "http://10.0.0.2:3500/Tom%20&%20Jerry&#39;s%20%3Cbest%3E.mp3</CurrentURI>"
             "<CurrentURIMetaData>" +
             kDidlOpen +
             R"(&lt;dc:title&gt;Tom  Jerry&#39;s best.mp3&lt;/dc:title&gt;)"
             R"(&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;)"
             R"(&lt;res protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;)"
             R"(DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=)" +
             kFlags +
             R"("&gt;http://10.0.0.2:3500/Tom%20&amp;%20Jerry&#39;s%20%3Cbest%3E.mp3&lt;/res&gt;)"
             R"(&lt;/item&gt;&lt;/DIDL-Lite&gt;)" +
             set_close},
        // Transcoded, the media is announced as what ffmpeg writes, and names no profile.
        {"transcoded video, a quote and a backslash in the name",
         "http://10.0.0.2:3500/say%22hi%22%5C.mkv", "video/x-flv", "", true, false,
         set_open + "http://10.0.0.2:3500/say%22hi%22%5C.mkv</CurrentURI><CurrentURIMetaData>" +
             kDidlOpen +
             R"(&lt;dc:title&gt;say&#34;hi&#34;.mkv&lt;/dc:title&gt;)"
             R"(&lt;upnp:class&gt;object.item.videoItem.movie&lt;/upnp:class&gt;)"
             R"(&lt;res protocolInfo="http-get:*:video/x-flv:)"
             R"(DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=)" +
             kFlags +
             R"("&gt;http://10.0.0.2:3500/say%22hi%22%5C.mkv&lt;/res&gt;)"
             R"(&lt;/item&gt;&lt;/DIDL-Lite&gt;)" +
             set_close},
        {"image, unknown profile kept out, subtitles with & in the URL",
         "http://10.0.0.2:3500///photo.webp", "image/webp", "http://10.0.0.2:3500/a&b.srt", false,
         true,
         set_open + "http://10.0.0.2:3500///photo.webp</CurrentURI><CurrentURIMetaData>" +
             kDidlOpen +
             R"(&lt;sec:CaptionInfo sec:type="srt"&gt;http://10.0.0.2:3500/a&amp;b.srt)"
             R"(&lt;/sec:CaptionInfo&gt;&lt;sec:CaptionInfoEx sec:type="srt"&gt;)"
             R"(http://10.0.0.2:3500/a&amp;b.srt&lt;/sec:CaptionInfoEx&gt;)"
             R"(&lt;dc:title&gt;photo.webp&lt;/dc:title&gt;)"
             R"(&lt;upnp:class&gt;object.item.imageItem.photo&lt;/upnp:class&gt;)"
             R"(&lt;res protocolInfo="http-get:*:image/webp:)"
             R"(DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=)" +
             kFlags +
             R"("&gt;http://10.0.0.2:3500///photo.webp&lt;/res&gt;)"
             R"(&lt;res protocolInfo="http-get:*:text/srt:*"&gt;http://10.0.0.2:3500/a&amp;b.srt)"
             R"(&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;)" +
             set_close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = set_av_transport_soap_build(c.media, c.type, c.subs, c.transcode, c.seekable);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(*body, kDecl + kEnvOpen + c.expected + kEnvClose);
    }
}

// The class follows from the text before the slash: audio and image have their own, and everything
// else, an empty type included, falls back to video. A bare audio without a slash still counts as
// audio.
TEST(SoapBuilders, ItemClassFromTheMediaType) {
    struct Case {
        std::string type, cls;
    };
    std::vector<Case> cases = {
        {"audio/mpeg", "object.item.audioItem.musicTrack"},
        {"audio/x-flac", "object.item.audioItem.musicTrack"},
        {"image/jpeg", "object.item.imageItem.photo"},
        {"video/mp4", "object.item.videoItem.movie"},
        {"application/octet-stream", "object.item.videoItem.movie"},
        {"", "object.item.videoItem.movie"},
        {"/", "object.item.videoItem.movie"},
        {"audio", "object.item.audioItem.musicTrack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto body = set_av_transport_soap_build("http://h:1/x", c.type, "", false, true);
        ASSERT_TRUE(body) << body.error().message();
        // The search includes the tags on both sides, so the class must be the element's whole
        // content and not just the beginning of a longer one.
        EXPECT_NE(body->find("&lt;upnp:class&gt;" + c.cls + "&lt;/upnp:class&gt;"),
                  std::string::npos);
    }
}

// The address alone decides; the subtitles are not fetched, and h need not be a real host.
TEST(SoapBuilders, SubtitlesOnlyWhenTheURLSaysSrt) {
    struct Case {
        std::string subs;
        bool captions;
    };
    std::vector<Case> cases = {
        {"http://h:1/movie.srt", true},  {"http://h:1/srt/subs.txt", true},  // the letters anywhere
        {"http://h:1/movie.SRT", false},                                     // case-sensitive
        {"http://h:1/", false},          {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subs);
        auto body =
            set_av_transport_soap_build("http://h:1/movie.mp4", "video/mp4", c.subs, false, true);
        ASSERT_TRUE(body);
        // The blank after CaptionInfo matters: it keeps the search from matching CaptionInfoEx,
        // and sec alone would match the namespace declaration that every body has. Captions and
        // the text/srt res have to appear or vanish together.
        EXPECT_EQ(body->find("sec:CaptionInfo sec:type") != std::string::npos, c.captions);
        EXPECT_EQ(body->find("text/srt") != std::string::npos, c.captions);
    }
}

// What a renderer's profile changes in the metadata, each way on its own; everything else stays
// as any renderer gets it.
TEST(SoapBuilders, DidlStyleShapesSubtitlesTitleAndSeeks) {
    // The name holds a two-byte character and a blank, both percent-encoded, so the title rows can
    // tell decoding from the removal of non-ASCII characters.
    const std::string media = "http://h:1/Caf%C3%A9%20noir.mp4";
    const std::string subs = "http://h:1/noir.srt";
    const std::string caption = R"(&lt;sec:CaptionInfo sec:type="srt"&gt;)";
    const std::string srt_res = R"(&lt;res protocolInfo="http-get:*:text/srt:*"&gt;)";
    // Begins with the blank before the attributes and ends with the media address, which places
    // them last in the start tag of the media's own res and not of the subtitles' one.
    const std::string pv = R"( pv:subtitleFileUri="http://h:1/noir.srt")"
                           R"( pv:subtitleFileType="srt"&gt;http://h:1/Caf%C3%A9%20noir.mp4)";
    const std::string pv_ns = R"( xmlns:pv="http://www.pv.com/pvns/")";
    struct Case {
        const char* name;
        // Rows name only the member they change; the others keep their defaults, so each
        // difference can be traced to one switch.
        DidlStyle style;
        bool transcode;
        // Texts that must and must not occur in the body. Checking both shows, for example, that
        // dropping the Samsung elements leaves the text/srt res in place.
        std::vector<std::string> present, absent;
    };
    // In DLNA.ORG_OP the first digit offers time seeks and the second byte seeks. A transcode with
    // time_seek gives 10 instead of 00, while the same switch on a file served as it is leaves 01
    // unchanged, and switching byte_seek off turns 01 into 00. The ASCII title drops the accented
    // letter without a substitute: Caf noir.mp4.
    const std::vector<Case> cases = {
        {"as any renderer gets it",
         {},
         false,
         {caption, srt_res, "&lt;dc:title&gt;Caf\xC3\xA9 noir.mp4&lt;", "DLNA.ORG_OP=01;"},
         {pv, pv_ns}},
        {"no Samsung elements", {.caption_info = false}, false, {srt_res}, {caption}},
        {"no text/srt res (Samsung)", {.srt_resource = false}, false, {caption}, {srt_res}},
        {"Panasonic's attributes", {.panasonic_subtitles = true}, false, {pv, pv_ns, srt_res}, {}},
        {"ASCII title", {.ascii_title = true}, false, {"&lt;dc:title&gt;Caf noir.mp4&lt;"}, {}},
        {"time seeks on a transcode",
         {.time_seek = true},
         true,
         {"DLNA.ORG_OP=10;DLNA.ORG_CI=1"},
         {"DLNA.ORG_OP=00"}},
        {"no byte seeks offered, though ranges are answered",
         {.byte_seek = false},
         false,
         {"DLNA.ORG_OP=00;"},
         {"DLNA.ORG_OP=01"}},
        {"time seeks only on a transcode", {.time_seek = true}, false, {"DLNA.ORG_OP=01;"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A transcode is passed as not seekable, so a 1 in DLNA.ORG_OP on the transcoded row can
        // come only from the style.
        auto body = set_av_transport_soap_build(media, "video/mp4", subs, c.transcode, !c.transcode,
                                                c.style);
        ASSERT_TRUE(body) << body.error().message();
        for (const auto& want : c.present) {
            EXPECT_NE(body->find(want), std::string::npos) << want << "\n" << *body;
        }
        for (const auto& unwanted : c.absent) {
            EXPECT_EQ(body->find(unwanted), std::string::npos) << unwanted << "\n" << *body;
        }
    }
    // The dot LG needs for subtitles goes only into a title that has none, and only with
    // subtitles.
    struct Dot {
        std::string media, subs, title;
    };
    // Noir with subtitles becomes Noir followed by a dot; noir.mp4 already has one and stays, and
    // Noir without subtitles stays too, although the switch is on in all three.
    for (const auto& d : std::vector<Dot>{{"http://h:1/Noir", subs, "Noir."},
                                          {"http://h:1/noir.mp4", subs, "noir.mp4"},
                                          {"http://h:1/Noir", "", "Noir"}}) {
        SCOPED_TRACE(d.media + " " + d.subs);
        auto body = set_av_transport_soap_build(d.media, "video/mp4", d.subs, false, true,
                                                {.dot_in_title = true});
        ASSERT_TRUE(body);
        // The end tag is part of the search because Noir is a prefix of the dotted title; without
        // it the last row would pass even if a dot had been added.
        EXPECT_NE(body->find("&lt;dc:title&gt;" + d.title + "&lt;/dc:title&gt;"), std::string::npos)
            << *body;
    }
}

TEST(SoapBuilders, TitleOfAnURLThatDoesNotParseIsTheWholeText) {
    // The bracket of the IPv6 host is never closed, so there is no path to take a last segment
    // from. The builder still succeeds and uses the full address as the title, where cutting at
    // the last slash would have given x.
    auto body = set_av_transport_soap_build("http://[::1/x", "video/mp4", "", false, true);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("&lt;dc:title&gt;http://[::1/x&lt;/dc:title&gt;"), std::string::npos)
        << *body;
}

}  // namespace
}  // namespace velza::soapcalls
