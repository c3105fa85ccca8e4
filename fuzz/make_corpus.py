#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Every seed is made here, by hand, in the shapes that renderers, networks and users produce; none
is downloaded. Run it again after changing a seed; the files it writes are committed.
"""
import os
import shutil
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def xml_escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


# ---- device descriptions ----
def service(kind, sid, control, event, scpd="/scpd.xml"):
    return (f"<service><serviceType>urn:schemas-upnp-org:service:{kind}:1</serviceType>"
            f"<serviceId>urn:upnp-org:serviceId:{sid}</serviceId><SCPDURL>{scpd}</SCPDURL>"
            f"<controlURL>{control}</controlURL><eventSubURL>{event}</eventSubURL></service>")


def description(name, services, prefix="", extra=""):
    p = prefix + ":" if prefix else ""
    ns = f' xmlns{":" + prefix if prefix else ""}="urn:schemas-upnp-org:device-1-0"'
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<{p}root{ns}>'
            f"<{p}specVersion><{p}major>1</{p}major><{p}minor>0</{p}minor></{p}specVersion>"
            f"<{p}device><{p}deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</{p}deviceType>"
            f"<{p}friendlyName>{name}</{p}friendlyName><{p}manufacturer>Lab</{p}manufacturer>"
            f"<{p}UDN>uuid:5f2b7a3e-1111-2222-3333-444455556666</{p}UDN>"
            f"<{p}serviceList>{''.join(services)}</{p}serviceList>{extra}</{p}device></{p}root>\n")


av = service("AVTransport", "AVTransport", "/upnp/control/rendertransport1",
             "/upnp/event/rendertransport1")
rc = service("RenderingControl", "RenderingControl", "/upnp/control/rendercontrol1",
             "/upnp/event/rendercontrol1")
cm = service("ConnectionManager", "ConnectionManager", "/upnp/control/connmgr1",
             "/upnp/event/connmgr1")
write("description", "gmediarender", description("Lab TV", [av, cm, rc]))
write("description", "relative_paths", description("Living Room",
      [service("AVTransport", "AVTransport", "AVTransport/control", "AVTransport/event"), rc]))
write("description", "prefixed", description("Küche &amp; Bad", [av, rc], prefix="dev"))
write("description", "full_urls", description("Full", [service(
    "AVTransport", "AVTransport", "http://192.168.1.20:8080/ctl", "http://192.168.1.20:8080/evt")]))
write("description", "no_rendering", description("Audio only", [av]))
write("description", "embedded_only", description("Bridge", [cm], extra=(
    "<deviceList><device><friendlyName>Inner</friendlyName><serviceList>" + av +
    "</serviceList></device></deviceList>")))
write("description", "no_eventsub", description("No events", [
    "<service><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<controlURL>/ctl</controlURL></service>"]))
write("description", "latin1",
      '<?xml version="1.0" encoding="ISO-8859-1"?><root><device><friendlyName>TV</friendlyName>'
      "</device></root>")
write("description", "error_page",
      "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>")
write("description", "cdata_entities", description("<![CDATA[Bed & Room]]> &#x263A; &#9731;", [av]))
write("description", "pretty_printed", description("Pretty", [
    "\n    <service>\n      <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>\n"
    "      <controlURL>\n        /upnp/control/avt\n      </controlURL>\n"
    "      <eventSubURL>\t/upnp/event/avt\r\n</eventSubURL>\n    </service>\n"]))
write("description", "other_host", description("Elsewhere", [service(
    "AVTransport", "AVTransport", "http://127.0.0.1:8080/ctl", "//192.168.1.99/evt"), service(
    "RenderingControl", "RenderingControl", "https://192.168.1.99/rc", "/rce")]))
write("description", "control_chars_name",
      description("Evil&#x1b;[2J&#x9b;TV&#10;Device 9", [av]))

# ---- text shown from renderers ----
write("printable_text", "escapes", b"Evil\x1b[2J\x1b[31mTV\x1b]0;owned\x07\nDevice 9")
write("printable_text", "c1", b"a\xc2\x9b2J\xc2\x9c\x9bb")
write("printable_text", "utf8", "Küche & Bad ☺ 📺")
write("printable_text", "broken_utf8", b"\xe2\x82\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")

# ---- SSDP answers ----
def ssdp(st, location, extra=""):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nDATE: Sun, 19 Jun 2022 10:00:00 GMT\r\n"
            f"EXT:\r\nLOCATION: {location}\r\nSERVER: Linux/6.1 UPnP/1.0 GMediaRender/0.0.9\r\n"
            f"ST: {st}\r\nUSN: uuid:5f2b7a3e-1111-2222-3333-444455556666::{st}\r\n{extra}\r\n")


write("ssdp_answer", "avtransport", ssdp("urn:schemas-upnp-org:service:AVTransport:1",
                                         "http://10.77.0.1:49494/description.xml"))
write("ssdp_answer", "rootdevice", ssdp("upnp:rootdevice", "http://192.168.1.20:1400/xml/d.xml"))
write("ssdp_answer", "lowercase", ssdp("urn:schemas-upnp-org:service:AVTransport:2",
                                       "http://[fe80::1%25eth0]:8080/d.xml").lower())
write("ssdp_answer", "folded", "HTTP/1.1 200 OK\r\nST:urn:schemas-upnp-org:service:AVTransport:1"
      "\r\nLocation:\r\n http://h/d.xml\r\n\r\n")
write("ssdp_answer", "notify", "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice"
      "\r\nNTS: ssdp:alive\r\nLOCATION: http://h/d.xml\r\n\r\n")
write("ssdp_answer", "bare_lf", "HTTP/1.1 200 OK\nST: x\nLOCATION: http://h/\n\n")

# ---- SSDP replies of one search, each with its sender ("addr\n" + datagram, split at 0xFF) ----
def replies(*pairs):
    return b"\xff".join(f"{sender}\n".encode() + datagram.encode() for sender, datagram in pairs)


AVT1 = "urn:schemas-upnp-org:service:AVTransport:1"
write("ssdp_reply", "renderer", replies(("10.77.0.1", ssdp(AVT1, "http://10.77.0.1:49494/d.xml"))))
write("ssdp_reply", "loopback_location",
      replies(("10.77.0.3", ssdp(AVT1, "http://127.0.0.1:8099/d.xml")),
              ("10.77.0.1", ssdp(AVT1, "http://10.77.0.1:49494/d.xml"))))
write("ssdp_reply", "flood", replies(*[("10.77.0.3", ssdp(AVT1, f"http://10.77.0.3/d{i}.xml"))
                                       for i in range(20)],
                                     ("10.77.0.1", ssdp(AVT1, "http://10.77.0.1:49494/d.xml"))))
write("ssdp_reply", "link_local",
      replies(("fe80::1%", ssdp("urn:schemas-upnp-org:service:AVTransport:2",
                                "http://[fe80::1]:49600/u.xml")),
              ("fe80::1", ssdp(AVT1, "http://[fe80::1%25tv0]:49600/u.xml")),
              ("fd77::1", ssdp(AVT1, "http://[fd77:0::1]:49600/u.xml"))))
write("ssdp_reply", "names_and_mapped",
      replies(("10.0.0.5", ssdp(AVT1, "http://tv.local/d.xml")),
              ("10.0.0.5", ssdp(AVT1, "http://[::ffff:10.0.0.5]/d.xml")),
              ("10.0.0.5", ssdp(AVT1, "file://10.0.0.5/etc/shadow"))))

# ---- NOTIFY bodies ----
def event(state, actions="Play,Stop,Pause", decl=True, prefix=""):
    p = prefix + ":" if prefix else ""
    inner = ('<?xml version="1.0" encoding="UTF-8"?>' if decl else "") + (
        '<Event xmlns="urn:schemas-upnp-org:metadata-1-0/AVT/"><InstanceID val="0">'
        f'<TransportState val="{state}"/><CurrentTransportActions val="{actions}"/>'
        '<AVTransportURI val="http://10.77.0.2:3500/clip%20one.mp4?a=1&amp;b=2"/>'
        "</InstanceID></Event>")
    return (f'<?xml version="1.0"?>\n<{p}propertyset xmlns{":" + prefix if prefix else ""}='
            f'"urn:schemas-upnp-org:event-1-0"><{p}property><LastChange>{xml_escape(inner)}'
            f"</LastChange></{p}property></{p}propertyset>\n")


for st in ["PLAYING", "STOPPED", "PAUSED_PLAYBACK", "TRANSITIONING", "NO_MEDIA_PRESENT"]:
    write("notify_body", st.lower(), event(st))
write("notify_body", "prefixed", event("PLAYING", prefix="e"))
write("notify_body", "no_decl", event("STOPPED", decl=False))
write("notify_body", "named_refs", event("PLAYING", actions="Play&comma;Stop&NotANamedRef;&amp"))
write("notify_body", "numeric_refs", "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
      "<e:property><LastChange>&#60;Event&#62;&#x3C;InstanceID val=&#34;0&#34;&#x3e;"
      "&lt;TransportState val=&quot;PLAYING&quot;/&gt;&#0;&#x110000;&#xD800;&#55296;"
      "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>")
write("notify_body", "two_instances", event("PLAYING").replace(
    "</LastChange>", xml_escape('<Event><InstanceID val="1"><TransportState val="STOPPED"/>'
                                "</InstanceID></Event>") + "</LastChange>"))
write("notify_body", "not_propertyset", "<root><property/></root>")
# A RenderingControl's LastChange, as gmediarender sends it: the Master channel's and others.
write("notify_body", "rendering_control",
      '<?xml version="1.0"?>\n<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property>'
      "<LastChange>" + xml_escape(
          '<?xml version="1.0" encoding="UTF-8"?><Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/">'
          '<InstanceID val="0"><Volume channel="Master" val="42"/><Volume channel="LF" val="7"/>'
          '<Mute channel="Master" val="1"/><Mute val="false"/></InstanceID></Event>') +
      "</LastChange></e:property></e:propertyset>\n")

# ---- GetMute / GetVolume answers ----
def envelope(body):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<s:Envelope xmlns:s='
            '"http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle='
            f'"http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{body}</s:Body></s:Envelope>\n')


write("volume_answer", "mute1", envelope('<u:GetMuteResponse xmlns:u="urn:schemas-upnp-org:service:'
                                         'RenderingControl:1"><CurrentMute>1</CurrentMute>'
                                         "</u:GetMuteResponse>"))
for name, v in [("vol35", "35"), ("vol_neg", "-3"), ("vol150", "150"), ("vol_plus", "+7"),
                ("vol_huge", "99999999999999999999"), ("vol_blank", " 5 "), ("vol_empty", "")]:
    write("volume_answer", name, envelope('<u:GetVolumeResponse xmlns:u="urn:schemas-upnp-org:'
                                          f'service:RenderingControl:1"><CurrentVolume>{v}'
                                          "</CurrentVolume></u:GetVolumeResponse>"))
write("volume_answer", "fault", envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>"
                                         "UPnPError</faultstring><detail><UPnPError xmlns="
                                         '"urn:schemas-upnp-org:control-1-0"><errorCode>501'
                                         "</errorCode></UPnPError></detail></s:Fault>"))
write("volume_answer", "not_xml", "Internal Server Error\n")

# ---- GetPositionInfo, GetCurrentTransportActions and RenderingControl SCPD answers ----
def position(rel, duration):
    return envelope('<u:GetPositionInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
                    f"<Track>1</Track><TrackDuration>{duration}</TrackDuration><TrackMetaData>"
                    f"</TrackMetaData><TrackURI></TrackURI><RelTime>{rel}</RelTime><AbsTime>"
                    "NOT_IMPLEMENTED</AbsTime><RelCount>2147483647</RelCount><AbsCount>2147483647"
                    "</AbsCount></u:GetPositionInfoResponse>")


for name, rel, duration in [("playing", "0:01:05", "0:42:10"), ("fraction", "0:00:07.12/25", "1:00:00.000"),
                            ("unknown", "NOT_IMPLEMENTED", "0:00:00"), ("empty", "", ""),
                            ("negative", "-0:00:05", "-1:00:00"), ("huge", "99999999:59:59", "2147483647:00:00")]:
    write("position_answer", name, position(rel, duration))
write("position_answer", "fault", envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>"
                                           "UPnPError</faultstring><detail><UPnPError xmlns="
                                           '"urn:schemas-upnp-org:control-1-0"><errorCode>701'
                                           "</errorCode><errorDescription>Transition not available"
                                           "</errorDescription></UPnPError></detail></s:Fault>"))
write("position_answer", "actions", envelope('<u:GetCurrentTransportActionsResponse xmlns:u="urn:'
                                             'schemas-upnp-org:service:AVTransport:1"><Actions>'
                                             "Play,Stop,Pause,Seek</Actions>"
                                             "</u:GetCurrentTransportActionsResponse>"))
write("position_answer", "time_only", "0:01:05.5")
write("position_answer", "scpd_volume", '<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
                                        "<serviceStateTable><stateVariable sendEvents=\"no\"><name>Volume"
                                        "</name><dataType>ui2</dataType><allowedValueRange><minimum>0"
                                        "</minimum><maximum>100</maximum><step>1</step></allowedValueRange>"
                                        "</stateVariable></serviceStateTable></scpd>")

# ---- SUBSCRIBE answer headers ----
for name, text in [
    ("granted", "200 OK\nSID: uuid:5f2b7a3e-1111-2222-3333-444455556666\nTIMEOUT: Second-1800\n"
                "SERVER: Linux UPnP/1.0\nContent-Length: 0"),
    ("infinite", "200 OK\nsid: uuid:abc\ntimeout: Second-infinite"),
    ("short", "200 OK\nSID: uuid:\nTIMEOUT: Second-20"),
    ("no_timeout", "200 OK\nSID: abc"),
    ("odd_timeout", "200 OK\nSID: uuid:x\nTIMEOUT: Second--+21"),
    ("huge_timeout", "200 OK\nSID: uuid:x\nTIMEOUT: Second-9223372036854775807"),
    ("retry_after", "503 Service Unavailable\nRetry-After: 999999"),
    ("retry_429", "429 Too Many Requests\nRetry-After: 3"),
    ("retry_date", "503 Service Unavailable\nRetry-After: Sun, 19 Jun 2022 10:00:00 GMT"),
    ("refused", "412 Precondition Failed\nSID: uuid:old"),
    ("folded", "200 OK\nSID: uuid:\n abc\nTIMEOUT:\tSecond-300 "),
]:
    # As a renderer sends it: a status line, CRLF line ends, the blank line that ends the head.
    write("subscribe_answer", name, "HTTP/1.1 " + text.replace("\n", "\r\n") + "\r\n\r\n")

# ---- Range and conditional headers ----
for name, text in [
    ("single", "Range: bytes=0-99"),
    ("open_end", "Range: bytes=900-"),
    ("suffix", "Range: bytes=-100"),
    ("multi", "Range: bytes=0-9, 20-29,  990-2000"),
    ("past_end", "Range: bytes=1000-1001"),
    ("overlap_whole", "Range: bytes=0-999,0-999"),
    ("if_range_date", "Range: bytes=5-10\nIf-Range: Sun, 19 Jun 2022 10:00:00 GMT"),
    ("if_range_etag", "Range: bytes=5-10\nIf-Range: \"abc\""),
    ("ims", "If-Modified-Since: Sun, 19 Jun 2022 10:00:00 GMT"),
    ("ims_rfc850", "If-Modified-Since: Sunday, 19-Jun-22 10:00:00 GMT"),
    ("ims_asctime", "If-Modified-Since: Sun Jun 19 10:00:00 2022"),
    ("ius", "If-Unmodified-Since: Sat, 18 Jun 2022 10:00:00 GMT\nRange: bytes=0-0"),
    ("if_match", "If-Match: \"x\", W/\"y\", *"),
    ("if_none_match", "If-None-Match: *\nRange: bytes=1-2"),
    ("head", "HEAD\nRange: bytes=0-0,5-5"),
    ("post", "POST\nIf-None-Match: W/\"1\""),
    ("junk_range", "Range: bytes=-\nRange: items=0-1"),
    ("big_numbers", "Range: bytes=18446744073709551615-18446744073709551616"),
    # Past 64 parts the Range is ignored and the whole content sent.
    ("sixty_four_parts", "Range: bytes=" + ",".join("%d-%d" % (i, i) for i in range(64))),
    ("sixty_five_parts", "Range: bytes=" + ",".join("%d-%d" % (i, i) for i in range(65))),
]:
    write("range_request", name, text)

# ---- Content-Range of a URL cast's source ----
for name, text in [
    ("whole", "bytes 0-4999/5000"),
    ("part", "bytes 100-199/5000"),
    ("unknown_length", "bytes 0-99/*"),
    ("unsatisfied", "bytes */5000"),
    ("blanks", "  bytes 0-0/1\t"),
    ("other_unit", "items 0-1/2"),
    ("huge", "bytes 0-1/18446744073709551616"),
]:
    write("content_range", name, text)

# ---- URLs (second line: a reference resolved against the first) ----
for name, text in [
    ("description", "http://10.77.0.1:49494/description.xml"),
    ("relative", "http://192.168.1.20:1400/xml/device_description.xml\n../upnp/control/AVTransport1"),
    ("ipv6_zone", "http://[fe80::1%25eth0]:8080/d.xml?x=1#frag"),
    ("userinfo", "https://user:p%40ss@host.example:443/a%20b/c?q=a+b&r=%2F"),
    ("opaque", "mailto:someone@example.org"),
    ("callback", "http://192.168.1.5:3500/6f0f3ac2c0d34c6e9b8d0d5a?seq=1"),
    ("bad_escape", "http://h/%zz"),
    ("bad_port", "http://h:p/"),
    ("colon_path", "a:b/c"),
    ("file_name", "/home/user/Videos/Big Buck Bunny (2008) [1080p].mkv"),
    ("dots", "http://h/a/b/../../../c/./d\n//other/x?y"),
]:
    write("url", name, text)

# ---- argument vectors (NUL between arguments) ----
for name, args in [
    ("cast", ["-v", "/tmp/clip.mp4", "-t", "http://10.77.0.1:49494/description.xml"]),
    ("transcode", ["-v=/tmp/a b.mkv", "-s", "/tmp/a b.srt", "-tc"]),
    ("url", ["--u", "http://h/stream", "-tc=false"]),
    ("list", ["-l"]),
    ("version", ["-version", "-l"]),
    ("help", ["-h"]),
    ("unknown", ["-x"]),
    ("missing_value", ["-v"]),
    ("bad_bool", ["-tc=maybe"]),
    ("bad_syntax", ["-=x"]),
    ("stop", ["--", "-v", "x"]),
    ("rest", ["-l", "stray", "-v", "x"]),
]:
    write("options", name, "\0".join(args))

# ---- file signatures (the first bytes of each kind of file) ----
def box(kind, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def png():
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


for name, data in [
    ("mp4", box(b"ftyp", b"isom\x00\x00\x02\x00isomiso2avc1mp41") + box(b"free")),
    ("m4a", box(b"ftyp", b"M4A \x00\x00\x00\x00M4A mp42isom")),
    ("mov", box(b"ftyp", b"qt  \x00\x00\x02\x00qt  ")),
    ("3gp", box(b"ftyp", b"3gp4\x00\x00\x00\x00isom3gp4")),
    ("mkv", b"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"
            b"\x42\x82\x88matroska\x42\x87\x81\x04\x42\x85\x81\x02"),
    ("webm", b"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"),
    ("avi", b"RIFF\x24\x00\x00\x00AVI LIST"),
    ("wav", b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00"),
    ("mp3_id3", b"ID3\x04\x00\x00\x00\x00\x00\x0a" + b"\x00" * 10 + b"\xff\xfb\x90\x64"),
    ("mp3_frame", b"\xff\xfb\x90\x64" + b"\x00" * 60),
    ("flac", b"fLaC\x00\x00\x00\x22" + b"\x00" * 34),
    ("ogg", b"OggS\x00\x02" + b"\x00" * 22 + b"\x01vorbis"),
    ("mpeg_ts", (b"\x47\x40\x00\x10" + b"\xff" * 184) * 2),
    ("mpeg_ps", b"\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01"),
    ("flv", b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"),
    ("png", png()),
    ("jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"),
    ("gif", b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!"),
    ("webp", b"RIFF\x1a\x00\x00\x00WEBPVP8 "),
    ("bmp", b"BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"),
    ("pdf", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"),
    ("zip", b"PK\x03\x04\x14\x00\x00\x00\x08\x00"),
    ("gzip", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"),
    ("elf", b"\x7fELF\x02\x01\x01\x00" + b"\x00" * 8),
    ("srt", b"1\n00:00:01,000 --> 00:00:02,000\nHello\n"),
    ("html", b"  <!DOCTYPE html><html><body>x</body></html>"),
    ("utf16_bom", b"\xfe\xff\x00h\x00i"),
    ("woff2", b"wOF2\x00\x01\x00\x00"),
]:
    write("filetype", name, data)



# ---- GetProtocolInfo answers: the Sink list a renderer says it plays ----
def protocol_info(sink):
    return envelope('<u:GetProtocolInfoResponse xmlns:u="urn:schemas-upnp-org:service:'
                    f'ConnectionManager:1"><Source></Source><Sink>{xml_escape(sink)}</Sink>'
                    "</u:GetProtocolInfoResponse>")


for name, sink in [
    ("rygel", "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520,"
              "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO,rtsp:*:video/x-matroska:*,"
              "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM"),
    ("gmediarender", "http-get:*:video/quicktime:*,http-get:*:video/x-flv:*,"
                     "http-get:*:video/mpeg:*,http-get:*:video/x-matroska:*"),
    ("wildcards", "http-get:*:*:*,http-get:*:video/*:*"),
    ("escaped_comma", "http-get:*:video/mp4:DLNA.ORG_PS=1\\,2,http-get:*:VIDEO/MP2T:*"),
    ("malformed", "video/mp4,http-get:video/mp4,:::,http-get:*::*,,\\"),
    ("empty", ""),
]:
    write("protocol_info_answer", name, protocol_info(sink))
write("protocol_info_answer", "fault", envelope("<s:Fault><faultcode>s:Client</faultcode>"
                                                "<faultstring>UPnPError</faultstring><detail>"
                                                '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                                                "<errorCode>401</errorCode></UPnPError></detail>"
                                                "</s:Fault>"))
write("protocol_info_answer", "not_xml", "<html>")

# ---- requests on a connection (first byte: how the bytes are cut; the rest: what was sent) ----
for name, cut, text in [
    ("media_get", 7, "GET /media%20file.mp4 HTTP/1.1\r\nHost: 10.0.0.2:3500\r\n"
                     "Range: bytes=0-\r\ngetcontentFeatures.dlna.org: 1\r\n\r\n"),
    ("pipelined", 3, "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b?x=1+2&y=%26 HTTP/1.1\r\n"
                     "Host: x\r\n\r\n"),
    ("notify", 5, "NOTIFY /cb HTTP/1.1\r\nHOST: 10.0.0.1:3500\r\nCONTENT-TYPE: text/xml\r\n"
                  "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:1\r\nSEQ: 0\r\n"
                  "CONTENT-LENGTH: 12\r\n\r\n<e:property>"),
    ("chunked", 2, "POST /cb HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;ext=1\r\nhello\r\n0\r\nTrailer: y\r\n\r\n"),
    ("continue", 11, "PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                     "Content-Length: 100\r\n\r\n" + "b" * 100),
    ("bare_lf", 1, "GET /x HTTP/1.0\nConnection: keep-alive\n\nGET /y HTTP/1.0\n\n"),
    ("folded", 4, "GET /x HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n"),
    ("absolute", 9, "GET http://10.0.0.1:3500/media.mp4?x HTTP/1.1\r\n\r\n"),
    ("refused", 6, "GARBAGE\r\n\r\nGET /x HTTP/2.0\r\n\r\n"),
    # Framing another reader could take differently: each is refused with 400, and the request
    # after it must never run.
    ("length_and_chunked", 5, "POST /cb HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"),
    ("two_lengths", 3, "POST /cb HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n"
                       "helloGET /smuggled HTTP/1.1\r\n\r\n"),
    ("same_length_twice", 4, "POST /cb HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"),
    ("coding_not_final_chunked", 2, "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                    "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n"),
    ("cr_in_value", 7, "GET /x HTTP/1.1\r\nX-A: a\rHost: y\r\n\r\n"),
    ("nul_in_value", 8, "GET /x HTTP/1.1\r\nX-A: a\0b\r\n \0c\r\n\r\n"),
    ("two_hosts", 1, "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
]:
    write("request_reader", name, bytes([cut]) + text.encode("latin-1"))


# ---- subtitles files: charsets, line ends, formats ----
SRT_RU = "1\n00:00:01,000 --> 00:00:03,000\nПривет, мир!\n\n2\n00:00:04,000 --> 00:00:06,000\nЭто проверка.\n"
SRT_FR = "1\n00:00:01,000 --> 00:00:02,500\nLe café coûte 3 € à Noël.\n"
write("subtitles", "utf8", SRT_RU)
write("subtitles", "utf8_bom_crlf", b"\xef\xbb\xbf" + SRT_RU.replace("\n", "\r\n").encode("utf-8"))
write("subtitles", "cp1251", SRT_RU.encode("cp1251"))
write("subtitles", "latin9", SRT_FR.encode("iso-8859-15"))
write("subtitles", "utf16le_bom", b"\xff\xfe" + SRT_RU.encode("utf-16-le"))
write("subtitles", "utf16be_bom", b"\xfe\xff" + SRT_FR.encode("utf-16-be"))
write("subtitles", "vtt", "WEBVTT - x\n\nNOTE a\n\nSTYLE\n::cue{}\n\nid\n01:02.5 --> 01:03.250 line:0\n<b>Hi</b>\n")
write("subtitles", "no_numbers_cr", "00:00:01.0 --> 00:00:02,5\rA\r\r10:00:00,000 --> 10:00:01,000\rB\r")
write("subtitles", "broken_times", "1\n-1:00:01,000 --> 00:00:61,000\nx\n\n2\n00:00:01,0000 --> \ny\n")
write("subtitles", "binary", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)))
# ---- one client connection of the event loop (first byte: how the bytes are cut) ----
def req(method, path, extra="", body="", version="HTTP/1.1"):
    return f"{method} {path} {version}\r\nHost: x\r\n{extra}\r\n{body}"


for name, cut, text in [
    ("every_body_kind", 3, "".join(req("GET", p) for p in [
        "/bytes", "/big", "/file", "/stream", "/stream-length", "/stream-long", "/bytes"])),
    ("stream_short_then_more", 5, req("GET", "/stream-short") + req("GET", "/bytes")),
    ("ranges", 7, req("GET", "/file", "Range: bytes=0-9,100-199,-5\r\n") +
                  req("HEAD", "/file", "Range: bytes=5-\r\n") +
                  req("GET", "/file", "If-Modified-Since: Sun, 19 Jun 2022 10:00:00 GMT\r\n")),
    ("continue_then_body", 2, req("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n",
                                  "hello") + req("GET", "/bytes")),
    ("forbidden_with_body", 4, req("POST", "/forbidden", "Expect: 100-continue\r\n"
                                   "Content-Length: 1000\r\n", "x" * 1000) + req("GET", "/bytes")),
    ("aside_chunked", 6, req("POST", "/aside", "Transfer-Encoding: chunked\r\n",
                             "5\r\nhello\r\n0\r\n\r\n") + req("GET", "/none")),
    ("http10_stream", 9, req("GET", "/stream", version="HTTP/1.0") + req("GET", "/bytes")),
    ("head_kinds", 1, req("HEAD", "/head") + req("HEAD", "/stream") + req("HEAD", "/big") +
                      req("GET", "/head")),
    ("smuggled", 8, req("POST", "/echo", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                        "0\r\n\r\n") + req("GET", "/bytes")),
    ("garbage", 11, "\r\n\r\nGET\r\n\r\n" + req("GET", "/bytes")),
]:
    write("server_loop", name, bytes([cut]) + text.encode("latin-1"))

# ---- a user's renderer overrides file ----
write("profile_overrides", "udn_and_name",
      "# the bedroom TV\n[uuid:5c863963-f2a2-491e-8b60-079cdadad147]\nprofile = samsung-tizen\n"
      "metadata = minimal\n\n[Living Room TV]\r\ndlna-flags = off\r\nsrt-res = never\r\n")
write("profile_overrides", "every_behaviour",
      "[TV]\ncaption-info-didl = off\ncaption-info-header = on\nsrt-res = sink\n"
      "pv-subtitles = on\nmetadata = none\nmime = video/x-matroska=video/x-mkv\ndlna-pn = off\n"
      "dlna-flags = off\ntranscode-target = mpegts-h264-ac3\nlive-length = none\nseek-bytes = off\n"
      "seek-time = on\nset-next = on\ntitle-ascii = on\ntitle-dot = on\nplay-701-is-start = off\n"
      "seek-stream-tells = 3\nearly-event-hold-ms = 500\n")
write("profile_overrides", "bad_value", "[TV]\nmetadata = most\n")
write("profile_overrides", "before_section", "dlna-flags = off\n[TV]\n")
write("profile_overrides", "twice", "[uuid:abc]\nprofile = kodi\n[UUID:ABC]\n; again\n[\n")
