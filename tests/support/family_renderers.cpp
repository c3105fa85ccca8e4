/*
 * Dresses FakeRenderers as two television families and makes the media requests such sets would
 * send. The make functions only configure the renderer: one adds a rule that refuses certain
 * casts, the other a list of sink protocols. The fetch functions are HTTP clients that take a
 * media URL, go through get_some and keep just the status, headers and bytes a test compares. SOAP
 * values are cut out by plain text search rather than by an XML parser.
 */
#include "tests/support/family_renderers.h"

#include <chrono>
#include <optional>

#include "base/html.h"
#include "base/url.h"
#include "tests/support/raw_http.h"
#include "tests/support/renderer_documents.h"

namespace velza::testing {

namespace {

// The search for `close` starts after `open`, so an earlier `close` is passed over. In "<a>x</a>"
// with "<a>" and "</a>", from is 3 and b is 4, which gives "x". A missing marker gives "", the
// same as an empty element.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
    const auto a = s.find(open);
    if (a == std::string::npos) {
        return {};
    }
    const auto from = a + open.size();
    const auto b = s.find(close, from);
    return b == std::string::npos ? std::string() : s.substr(from, b - from);
}

// The port and request target of a URL on this machine.
struct Target {
    int port = 0;
    std::string path;
};
std::optional<Target> target_of(const std::string& url) {
    auto u = parse_url(url);
    if (!u || u->port().empty()) {
        return std::nullopt;
    }
    return Target{std::stoi(u->port()),
                  u->escaped_path() + (u->raw_query.empty() ? "" : "?" + u->raw_query)};
}

// A GET that reads the head and at most `bytes` of the body, then hangs up, as a set does that
// has what it needs (a live transcode never ends by itself).
RawAnswer get_some(const std::string& url, const std::vector<std::string>& headers,
                   std::size_t bytes) {
    auto t = target_of(url);
    if (!t) {
        return {};
    }
    RawConn c(t->port);
    std::string req = "GET " + t->path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) {
        req += h + "\r\n";
    }
    req += "\r\n";
    if (!c.send(req)) {
        return {};
    }
    std::string got;
    // Bounds the whole exchange, because a live stream may neither complete nor reach `bytes`.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto a = parse_answer(got, false);
            // `bytes` is a threshold to stop at, not a cut: the body returned may be longer.
            if (a.complete || a.body.size() >= bytes) {
                return a;
            }
        }
        std::string more = c.read_some(std::chrono::milliseconds(200));
        if (more.empty() && got.find("\r\n\r\n") != std::string::npos) {
            auto a = parse_answer(got, false);
            if (a.complete) {
                return a;
            }
        }
        got += more;
    }
    // Out of time: whatever arrived is parsed, so the caller may get a partial body.
    return parse_answer(got, false);
}

}  // namespace

std::string current_uri_of(const std::string& soap_body) {
    return html_unescape(between(soap_body, "<CurrentURI>", "</CurrentURI>"));
}

std::string element_of(const std::string& soap_body, const std::string& tag) {
    // The tag is matched literally, so pass it with any prefix it has in the body; an opening tag
    // with attributes is not found.
    return html_unescape(between(soap_body, "<" + tag + ">", "</" + tag + ">"));
}

std::string metadata_of(const std::string& soap_body) {
    return html_unescape(between(soap_body, "<CurrentURIMetaData>", "</CurrentURIMetaData>"));
}

void make_caption_header_tv(FakeRenderer& tv) {
    tv.set_description(family_description({.friendly_name = "[TV]Samsung LED40",
                                           .manufacturer = "Samsung Electronics",
                                           .model_name = "UE40F6400",
                                           .model_number = "AllShare1.0",
                                           .udn = "uuid:samsung-f6400"}));
    tv.judge("SetAVTransportURI", [](const RecordedRequest& r) {
        Judgement j;
        // The test runs on unescaped metadata, where the quote after protocolInfo= is a plain
        // character even if the SOAP body carried it as an entity. Other casts get the Judgement
        // as constructed.
        if (metadata_of(r.body).find("protocolInfo=\"http-get:*:text/srt") != std::string::npos) {
            j.reply = FakeRenderer::upnp_fault(kSubtitlesTakenForMedia, "Illegal MIME-type");
        }
        return j;
    });
}

CaptionFetch fetch_like_samsung(const std::string& media_url) {
    CaptionFetch out;
    // Only the status and one header are used, so reading stops once 188 bytes of body are in.
    auto a = get_some(media_url, {"getCaptionInfo.sec: 1", "Connection: close"}, 188);
    out.status = a.status;
    out.caption_url = a.header("CaptionInfo.sec").value_or("");
    if (!out.caption_url.empty()) {
        auto subs = get_some(out.caption_url, {"Connection: close"}, 1u << 20);
        // On another status caption_url stays set while subtitles stays "", which lets a test tell
        // a failed fetch from an answer that named no subtitles.
        if (subs.status == 200) {
            out.subtitles = subs.body;
        }
    }
    return out;
}

void make_time_seek_tv(FakeRenderer& tv) {
    tv.set_description(family_description({.friendly_name = "[LG] webOS TV UJ6300",
                                           .manufacturer = "LG Electronics",
                                           .model_name = "LG TV",
                                           .model_number = "1.0",
                                           .udn = "uuid:lg-uj6300"}));
    tv.set_sink_protocols(
        "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA,"
        "http-get:*:video/vnd.dlna.mpeg-tts:*");
}

TimeSeekFetch fetch_with_time_seek(const std::string& media_url, const std::string& range,
                                   std::size_t bytes) {
    TimeSeekFetch out;
    auto a = get_some(
        media_url,
        {"TimeSeekRange.dlna.org: " + range, "getcontentFeatures.dlna.org: 1", "Connection: close"},
        bytes);
    out.status = a.status;
    out.time_seek_range = a.header("TimeSeekRange.dlna.org").value_or("");
    out.content_features = a.header("contentFeatures.dlna.org").value_or("");
    const std::string& b = a.body;
    // The size test comes first, as it keeps the three indexes in range: 3 * 188 is 564, and the
    // packets start at 0, 188 and 376. A call with `bytes` below 564 may therefore report false
    // for a good stream.
    out.mpeg_ts = b.size() >= 3 * 188 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47;
    return out;
}

}  // namespace velza::testing
