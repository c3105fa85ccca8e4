// The catalogue of renderer profiles and the rules that match a renderer to one of them. What is
// known of the families comes from the client tables of the open media servers and from the
// issue trackers of casters and servers; "tables" below means several of them encode it,
// "reported" that users saw it. Only gmediarender, rygel-playbin and Kodi have been cast to by
// this project itself; every other row is a default that a user's override may change.

#include "devices/renderer_profiles.h"

#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include "base/quote.h"
#include "base/text.h"

namespace velza::devices {

namespace {

// The spellings both Samsung families read: their own name for Matroska, and QuickTime served as
// what it is inside (tables).
std::vector<MimeSpelling> samsung_spellings() {
    return {{"video/x-matroska", "video/x-mkv"}, {"video/quicktime", "video/mp4"}};
}

std::vector<RendererProfile> build_profiles() {
    std::vector<RendererProfile> p;

    // Any renderer no rule names: what Velza sends every renderer it knows nothing of. Subtitles
    // go every way at once (the Samsung elements and header, and the DLNA text/srt res), since
    // a renderer ignores the ways it does not know.
    p.push_back({.name = "generic", .label = "generic"});

    // Samsung C, D, E, F and H series (2010-2014, the Orsay sets before Tizen). Subtitles only
    // through the getCaptionInfo.sec request header and the CaptionInfo.sec answer, SRT only
    // (tables; all three servers); sec:CaptionInfo(Ex) in the DIDL is read too. An extra text/srt
    // res makes the set take the subtitles for the media and report "not supported" (reported on
    // pushed casts to C-H series). Matroska as video/x-mkv, QuickTime as video/mp4 (tables).
    // Seeks a stream with TimeSeekRange.dlna.org (tables). Sends "transferMode.dlna.org:
    // Interactive" on video requests, which the media route answers like any other.
    p.push_back({.name = "samsung-pre-tizen",
                 .label = "Samsung (before Tizen, 2010-2014)",
                 .subtitles = {.srt_resource = SrtResource::Never},
                 .mime_spellings = samsung_spellings(),
                 .seek_by_time = true});

    // Samsung Tizen sets (J series of 2015 on: K, M, N, Q, R, T, A, B, C, D series). Subtitles,
    // spellings and time seeks as the sets before them (tables). Some 8 and 9 series, QLED sets
    // and The Frame fail the set-up with full metadata and take empty metadata (tables, for a
    // few models only): left to the fallback offers rather than taken from every Samsung.
    p.push_back({.name = "samsung-tizen",
                 .label = "Samsung (Tizen, 2015 on)",
                 .subtitles = {.srt_resource = SrtResource::Never},
                 .mime_spellings = samsung_spellings(),
                 .seek_by_time = true});

    // LG NetCast sets (2011-2014; their requests carry LGE_DLNA_SDK/1.5). Subtitles only as a
    // second res of type text/srt, read only when dc:title holds a dot (MiniDLNA's note); MKV and
    // MP4 without DLNA.ORG_PN, since a wrong profile name is worse than none (Rygel's LG hack);
    // titles outside ASCII broke old sets (reported); time seeks on a stream (tables).
    p.push_back({.name = "lg-netcast",
                 .label = "LG (NetCast)",
                 .dlna_profile_name = false,
                 .seek_by_time = true,
                 .title = {.ascii_only = true, .dot_for_subtitles = true}});

    // LG webOS sets (2014 on). As NetCast for subtitles, profile names and time seeks; nothing
    // reported of non-ASCII titles.
    p.push_back({.name = "lg-webos",
                 .label = "LG (webOS)",
                 .dlna_profile_name = false,
                 .seek_by_time = true,
                 .title = {.dot_for_subtitles = true}});

    // Sony Bravia sets (tables list the W, X, XH and XR series, 2013 on). Some refuse any
    // DLNA.ORG_FLAGS (UMS sends none to Bravia sets); many show no external subtitles at all over
    // DLNA (reported): only burned-in subtitles show there. Sony players name themselves in the
    // X-AV-Client-Info header. AVC with AC-3 in MPEG-TS wants the localized profile name, which
    // Velza's transcode (AAC audio) never makes.
    p.push_back({.name = "sony-bravia", .label = "Sony Bravia", .dlna_flags = false});

    // Panasonic Viera sets (all years the tables cover, 2011 on). The set-up fails with full
    // metadata and works with an empty CurrentURIMetaData (UMS sends none to every Panasonic
    // profile); where metadata is sent after all (an override), subtitles go as the
    // pv:subtitleFileUri and pv:subtitleFileType attributes (Gerbera). Seeks a transcode by time;
    // offered byte and time seeks on one stream, the sets misbehave (UMS's "exclusive" time
    // seeks), which Velza never does: a file offers byte seeks, a transcode time seeks.
    p.push_back({.name = "panasonic-viera",
                 .label = "Panasonic Viera",
                 .subtitles = {.panasonic_attributes = true},
                 .metadata = MetadataMode::None,
                 .seek_by_time = true});

    // Philips sets (the Saphi and Android sets of TP Vision, 2015 on). Many show no external
    // subtitles over DLNA (reported, repeatedly); nothing else is known to differ from what any
    // renderer gets.
    p.push_back({.name = "philips", .label = "Philips"});

    // Kodi (17 to 21, as cast to in this project). Takes the text/srt res. Fetches the media
    // several times (HEAD, then GETs: every GET must bring the whole media). Sends only the
    // variables that changed in an event (a TransportState without CurrentTransportActions),
    // and its initial event some microseconds before its answer to the SUBSCRIBE, which is why
    // a notification for a subscription not known yet is held a while. Takes
    // SetNextAVTransportURI and moves to the next item without a gap.
    p.push_back(
        {.name = "kodi", .label = "Kodi", .set_next_safe = true, .early_event_hold_ms = 2000});

    // gmediarender 0.1 (gmrender-resurrect, as in the lab). Lists SetNextAVTransportURI but
    // stops answering every call once it is sent (seen in the lab): not safe. Passes a new URI
    // over for some seconds after a stream has started, so a transcoded seek tells it again.
    p.push_back({.name = "gmediarender",
                 .label = "gmediarender",
                 .set_next_safe = false,
                 .seek_stream_tells = 5});

    // rygel-playbin and other GStreamer renderers on GUPnP (rygel 0.42, as in the lab; it
    // announces MediaRenderer:2 and AVTransport:2). Starts a URI it is given by itself and then
    // refuses the Play with 701 ("Transition not available") while playing it. Takes
    // SetNextAVTransportURI and plays the next item when the current one ends.
    p.push_back({.name = "rygel",
                 .label = "GStreamer (rygel)",
                 .set_next_safe = true,
                 .play_701_while_playing_is_start = true});
    return p;
}

const std::vector<RendererProfile>& profiles() {
    static const std::vector<RendererProfile> all = build_profiles();
    return all;
}

using F = MatchField;

// Tried in order; the first rule whose tests hold names the profile. Within a brand the narrower
// rule comes first; a rule on a request header holds only once the renderer made a request.
constexpr std::array kRules = {
    // The lab's renderers, by their own descriptions.
    MatchRule{"gmediarender", {F::ModelName, "gmediarender*"}},
    MatchRule{"gmediarender", {F::Manufacturer, "Ivo Clarysse*"}},
    MatchRule{"rygel", {F::ModelName, "Rygel*"}},
    MatchRule{"rygel", {F::Manufacturer, "Rygel Developers*"}},
    MatchRule{"kodi", {F::Manufacturer, "XBMC Foundation*"}},
    MatchRule{"kodi", {F::ModelName, "Kodi*"}},
    MatchRule{"kodi", {F::ModelName, "XBMC*"}},
    // Samsung model codes: two letters, the size, then the series letter of the model year. The
    // letter C came back in 2023 and D in 2024, followed by a U ("UE55CU7100") instead of a digit.
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##C#*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##D#*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##E#*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##ES*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##EH*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##F#*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##H#*"}},
    MatchRule{"samsung-pre-tizen", {F::Manufacturer, "Samsung*"}, {F::ModelName, "??##HU*"}},
    MatchRule{"samsung-tizen", {F::Manufacturer, "Samsung*"}},
    // NetCast and webOS sets describe themselves alike; NetCast's requests name the older SDK.
    // Before the first request, a NetCast set is taken for a webOS one.
    MatchRule{"lg-netcast", {F::Manufacturer, "LG Electronics*"}, {F::ModelName, "*NetCast*"}},
    MatchRule{"lg-netcast", {F::UserAgent, "*LGE_DLNA_SDK/1.5*"}},
    MatchRule{"lg-webos", {F::Manufacturer, "LG Electronics*"}},
    MatchRule{"sony-bravia", {F::Manufacturer, "Sony*"}},
    MatchRule{"sony-bravia", {F::ModelName, "*BRAVIA*"}},
    MatchRule{"panasonic-viera", {F::Manufacturer, "Panasonic*"}},
    MatchRule{"panasonic-viera", {F::ModelName, "*VIERA*"}},
    MatchRule{"philips", {F::Manufacturer, "Philips*"}},
    MatchRule{"philips", {F::Manufacturer, "TP Vision*"}},
    // Families whose descriptions say too little, by the requests they make.
    MatchRule{"samsung-tizen", {F::UserAgent, "*SEC_HHP_*"}},
    MatchRule{"samsung-tizen", {F::FriendlyName, "SEC_HHP_*"}},
    MatchRule{"lg-webos", {F::UserAgent, "*LGE_DLNA_SDK*"}},
    MatchRule{"sony-bravia", {F::AvClientInfo, "*BRAVIA*"}},
    MatchRule{"panasonic-viera", {F::UserAgent, "*Panasonic*"}},
    MatchRule{"philips", {F::UserAgent, "*Philips*"}},
};

bool fits_from(std::string_view pattern, std::string_view text) {
    // Iterative glob with one backtrack point: linear enough for description fields.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    auto one = [](char pc, char tc) {
        if (pc == '?') {
            return true;
        }
        if (pc == '#') {
            return tc >= '0' && tc <= '9';
        }
        return std::tolower(static_cast<unsigned char>(pc)) ==
               std::tolower(static_cast<unsigned char>(tc));
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && one(pattern[p], text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::string_view field_of(MatchField field, const soapcalls::DeviceIdentity& d,
                          const RequestHeaders& h) {
    switch (field) {
        case F::Manufacturer:
            return d.manufacturer;
        case F::ModelName:
            return d.model_name;
        case F::ModelNumber:
            return d.model_number;
        case F::FriendlyName:
            return d.friendly_name;
        case F::DeviceType:
            return d.device_type;
        case F::UserAgent:
            return h.user_agent;
        case F::AvClientInfo:
            return h.av_client_info;
    }
    return {};
}

bool holds(const MatchTest& test, const soapcalls::DeviceIdentity& d, const RequestHeaders& h) {
    if (test.pattern.empty()) {
        return true;
    }
    const std::string_view field = field_of(test.field, d, h);
    return !field.empty() && fits_from(test.pattern, field);
}

std::mutex override_mu;
ProfileOverride override_fn;  // guarded by override_mu

std::mutex noted_mu;
// guarded by noted_mu: by UDN, and the UDNs in the order they were first noted
std::map<std::string, RequestHeaders, std::less<>> noted;
std::deque<std::string> noted_order;

// ---- behaviours by name ----

std::string on_off(bool b) {
    return b ? "on" : "off";
}

Status parse_on_off(std::string_view name, std::string_view value, bool& out) {
    if (value == "on") {
        out = true;
    } else if (value == "off") {
        out = false;
    } else {
        return fail(std::string(name) + ": " + quote(std::string(value)) +
                    " is not one of on, off");
    }
    return {};
}

template <typename E, std::size_t N>
Status parse_word(std::string_view name, std::string_view value,
                  const std::array<std::pair<std::string_view, E>, N>& words, E& out) {
    std::string all;
    for (const auto& [word, e] : words) {
        if (word == value) {
            out = e;
            return {};
        }
        all += (all.empty() ? "" : ", ") + std::string(word);
    }
    return fail(std::string(name) + ": " + quote(std::string(value)) + " is not one of " + all);
}

template <typename E, std::size_t N>
std::string word_of(const std::array<std::pair<std::string_view, E>, N>& words, E e) {
    for (const auto& [word, v] : words) {
        if (v == e) {
            return std::string(word);
        }
    }
    return {};
}

constexpr std::array<std::pair<std::string_view, SrtResource>, 3> kSrtWords = {{
    {"always", SrtResource::Always},
    {"sink", SrtResource::WhenSinkTakes},
    {"never", SrtResource::Never},
}};
constexpr std::array<std::pair<std::string_view, MetadataMode>, 3> kMetadataWords = {{
    {"full", MetadataMode::Full},
    {"minimal", MetadataMode::Minimal},
    {"none", MetadataMode::None},
}};
constexpr std::array<std::pair<std::string_view, TranscodeTarget>, 2> kTargetWords = {{
    {"mpegts-h264-aac", TranscodeTarget::MpegTsH264Aac},
    {"mpegts-h264-ac3", TranscodeTarget::MpegTsH264Ac3},
}};
constexpr std::array<std::pair<std::string_view, LiveLength>, 2> kLiveWords = {{
    {"chunked", LiveLength::Chunked},
    {"none", LiveLength::None},
}};

std::string spellings_text(const std::vector<MimeSpelling>& spellings) {
    std::string out;
    for (const auto& s : spellings) {
        out += (out.empty() ? "" : ",") + s.ours + "=" + s.theirs;
    }
    return out;
}

// "ours=theirs,ours=theirs"; empty for none.
Status parse_spellings(std::string_view value, std::vector<MimeSpelling>& out) {
    std::vector<MimeSpelling> parsed;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma), kHttpWhiteSpace);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            return fail("mime: " + quote(std::string(item)) + " is not TYPE=SPELLING");
        }
        auto ours = trim(item.substr(0, eq), kHttpWhiteSpace);
        auto theirs = trim(item.substr(eq + 1), kHttpWhiteSpace);
        if (ours.find('/') == std::string_view::npos ||
            theirs.find('/') == std::string_view::npos) {
            return fail("mime: " + quote(std::string(item)) + " is not TYPE=SPELLING");
        }
        parsed.push_back({std::string(ours), std::string(theirs)});
    }
    out = std::move(parsed);
    return {};
}

Status parse_count(std::string_view name, std::string_view value, int low, int high, int& out) {
    auto n = whole_number<int>(value);
    if (!n || *n < low || *n > high) {
        return fail(std::string(name) + ": " + quote(std::string(value)) +
                    " is not a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    out = *n;
    return {};
}

}  // namespace

std::span<const RendererProfile> renderer_profiles() {
    return profiles();
}

const RendererProfile& generic_profile() {
    return profiles().front();
}

const RendererProfile* find_profile(std::string_view name) {
    for (const auto& p : profiles()) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

std::span<const MatchRule> match_rules() {
    return kRules;
}

bool pattern_fits(std::string_view pattern, std::string_view text) {
    return fits_from(pattern, text);
}

const RendererProfile& match_profile(const soapcalls::DeviceIdentity& device,
                                     const RequestHeaders& headers) {
    for (const auto& rule : kRules) {
        if (holds(rule.test, device, headers) && holds(rule.also, device, headers)) {
            if (const auto* p = find_profile(rule.profile)) {
                return *p;
            }
        }
    }
    return generic_profile();
}

void set_profile_override(ProfileOverride adjust) {
    std::lock_guard lk(override_mu);
    override_fn = std::move(adjust);
}

void note_request_headers(const std::string& udn, const RequestHeaders& headers) {
    if (udn.empty() || (headers.user_agent.empty() && headers.av_client_info.empty())) {
        return;
    }
    std::lock_guard lk(noted_mu);
    auto [it, fresh] = noted.try_emplace(udn);
    if (fresh) {
        noted_order.push_back(udn);
        if (noted_order.size() > kNotedRenderers) {
            noted.erase(noted_order.front());
            noted_order.pop_front();
        }
    }
    if (!headers.user_agent.empty()) {
        it->second.user_agent = headers.user_agent;
    }
    if (!headers.av_client_info.empty()) {
        it->second.av_client_info = headers.av_client_info;
    }
}

RequestHeaders noted_request_headers(const std::string& udn) {
    std::lock_guard lk(noted_mu);
    auto it = noted.find(udn);
    return it == noted.end() ? RequestHeaders{} : it->second;
}

RendererProfile profile_for(const soapcalls::DeviceIdentity& device,
                            const RequestHeaders& headers) {
    const bool none = headers.user_agent.empty() && headers.av_client_info.empty();
    RendererProfile matched =
        match_profile(device, none ? noted_request_headers(device.udn) : headers);
    ProfileOverride adjust;
    {
        std::lock_guard lk(override_mu);
        adjust = override_fn;
    }
    // Called outside the lock: the override may read files of its own.
    return adjust ? adjust(std::move(matched), device) : matched;
}

std::vector<std::pair<std::string, std::string>> behaviours_of(const RendererProfile& p) {
    return {
        {"caption-info-didl", on_off(p.subtitles.caption_info_didl)},
        {"caption-info-header", on_off(p.subtitles.caption_info_header)},
        {"srt-res", word_of(kSrtWords, p.subtitles.srt_resource)},
        {"pv-subtitles", on_off(p.subtitles.panasonic_attributes)},
        {"metadata", word_of(kMetadataWords, p.metadata)},
        {"mime", spellings_text(p.mime_spellings)},
        {"dlna-pn", on_off(p.dlna_profile_name)},
        {"dlna-flags", on_off(p.dlna_flags)},
        {"transcode-target", word_of(kTargetWords, p.transcode_target)},
        {"live-length", word_of(kLiveWords, p.live_length)},
        {"seek-bytes", on_off(p.seek_by_bytes)},
        {"seek-time", on_off(p.seek_by_time)},
        {"set-next", on_off(p.set_next_safe)},
        {"title-ascii", on_off(p.title.ascii_only)},
        {"title-dot", on_off(p.title.dot_for_subtitles)},
        {"play-701-is-start", on_off(p.play_701_while_playing_is_start)},
        {"seek-stream-tells", std::to_string(p.seek_stream_tells)},
        {"early-event-hold-ms", std::to_string(p.early_event_hold_ms)},
    };
}

Status set_behaviour(RendererProfile& p, std::string_view name, std::string_view value) {
    if (name == "caption-info-didl") {
        return parse_on_off(name, value, p.subtitles.caption_info_didl);
    }
    if (name == "caption-info-header") {
        return parse_on_off(name, value, p.subtitles.caption_info_header);
    }
    if (name == "srt-res") {
        return parse_word(name, value, kSrtWords, p.subtitles.srt_resource);
    }
    if (name == "pv-subtitles") {
        return parse_on_off(name, value, p.subtitles.panasonic_attributes);
    }
    if (name == "metadata") {
        return parse_word(name, value, kMetadataWords, p.metadata);
    }
    if (name == "mime") {
        return parse_spellings(value, p.mime_spellings);
    }
    if (name == "dlna-pn") {
        return parse_on_off(name, value, p.dlna_profile_name);
    }
    if (name == "dlna-flags") {
        return parse_on_off(name, value, p.dlna_flags);
    }
    if (name == "transcode-target") {
        return parse_word(name, value, kTargetWords, p.transcode_target);
    }
    if (name == "live-length") {
        return parse_word(name, value, kLiveWords, p.live_length);
    }
    if (name == "seek-bytes") {
        return parse_on_off(name, value, p.seek_by_bytes);
    }
    if (name == "seek-time") {
        return parse_on_off(name, value, p.seek_by_time);
    }
    if (name == "set-next") {
        return parse_on_off(name, value, p.set_next_safe);
    }
    if (name == "title-ascii") {
        return parse_on_off(name, value, p.title.ascii_only);
    }
    if (name == "title-dot") {
        return parse_on_off(name, value, p.title.dot_for_subtitles);
    }
    if (name == "play-701-is-start") {
        return parse_on_off(name, value, p.play_701_while_playing_is_start);
    }
    if (name == "seek-stream-tells") {
        return parse_count(name, value, 1, 20, p.seek_stream_tells);
    }
    if (name == "early-event-hold-ms") {
        return parse_count(name, value, 0, 10000, p.early_event_hold_ms);
    }
    return fail("unknown behaviour " + quote(std::string(name)));
}

std::string spelled_mime_type(const RendererProfile& profile, std::string_view media_type) {
    for (const auto& s : profile.mime_spellings) {
        if (iequals(s.ours, media_type)) {
            return s.theirs;
        }
    }
    return std::string(media_type);
}

}  // namespace velza::devices
