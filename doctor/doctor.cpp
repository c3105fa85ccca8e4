// The doctor's report: each part asks what it needs and says what it found.

#include "doctor/doctor.h"

#include <map>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "base/xml.h"
#include "cast/media.h"
#include "cast/remembered_offers.h"
#include "cast/transcode_plan.h"
#include "devices/renderer_profiles.h"
#include "doctor/firewall.h"
#include "doctor/network_check.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"
#include "soapcalls/sink_protocols.h"

namespace velza::doctor {

namespace {

// The report as it is written: sections, lines, and the problems counted.
class Report {
  public:
    // Holds the stream by reference, so the stream must outlive the report. Nothing is buffered:
    // each call writes at once, and the report reads in the order the checks run.
    explicit Report(std::ostream& out) : out_(out) {}
    void section(const std::string& title) { out_ << "\n" << title << "\n"; }
    void line(const std::string& label, const std::string& text) {
        out_ << "  " << label << ": " << text << "\n";
    }
    // Printing and counting go together here, because run_doctor returns the count. A failure
    // written with line or note instead shows in the text but leaves the result at 0.
    void problem(const std::string& text) {
        ++problems_;
        out_ << "  problem: " << text << "\n";
    }
    void note(const std::string& text) { out_ << "  note: " << text << "\n"; }
    [[nodiscard]] int problems() const { return problems_; }

  private:
    std::ostream& out_;
    int problems_ = 0;
};

// What the renderer sends is shown as text, never as terminal controls.
std::string shown(std::string_view text) {
    return printable_text(text);
}

// An empty field gets a visible placeholder, so that a value the renderer left out doesn't look
// like a line cut short.
std::string or_none(std::string_view text) {
    return text.empty() ? std::string("(none given)") : shown(text);
}

// One service of the description: its type and where its own description is.
struct ServiceEntry {
    std::string type;  // "urn:schemas-upnp-org:service:AVTransport:1"
    std::string id;
    std::string scpd_url;  // as written
};

// Looks only at the serviceList directly under the root's device element. A body that does not
// parse gives an empty list, the same as a device that lists no services. The texts are trimmed
// because descriptions often put line breaks and indentation inside the elements.
std::vector<ServiceEntry> services_of(std::string_view body) {
    std::vector<ServiceEntry> out;
    auto doc = parse_xml(body);
    if (!doc) {
        return out;
    }
    const auto list = child_path(doc->root(), {"device", "serviceList"});
    for (const auto& s : children_local(list, "service")) {
        out.push_back({std::string(trim(element_text(child_local(s, "serviceType")), kCWhiteSpace)),
                       std::string(trim(element_text(child_local(s, "serviceId")), kCWhiteSpace)),
                       std::string(trim(element_text(child_local(s, "SCPDURL")), kCWhiteSpace))});
    }
    return out;
}

// "urn:schemas-upnp-org:service:AVTransport:1" -> "AVTransport:1".
std::string short_type(std::string_view type) {
    const std::size_t version = type.rfind(':');
    // The test for 0 keeps version - 1 below from wrapping round to npos, which would make the
    // second search cover the whole text again.
    if (version == std::string_view::npos || version == 0) {
        return std::string(type);
    }
    const std::size_t name = type.rfind(':', version - 1);
    return std::string(name == std::string_view::npos ? type : type.substr(name + 1));
}

// A service description's URL on the renderer's own host, as the description reader joins
// them; "" for one elsewhere, which is not fetched.
std::string scpd_url_of(const std::string& renderer_url, const std::string& scpd) {
    auto u = parse_url(renderer_url);
    if (!u || scpd.empty()) {
        return {};
    }
    const std::string origin = u->scheme + "://" + u->host;
    if (scpd.find("://") != std::string::npos) {
        // The slash after the origin is part of the test: without it a host "tv" would also accept
        // an absolute URL on "tv2", since one name begins with the other. The comparison is exact,
        // so a different spelling of the same host counts as elsewhere.
        return scpd.rfind(origin + "/", 0) == 0 ? scpd : std::string();
    }
    return origin + (scpd.front() == '/' ? "" : "/") + scpd;
}

// Either step can fail, the request itself or the reading of its answer, and the caller gets the
// error of whichever did, to put in the report as text.
Result<std::string> fetch_document(const std::string& url) {
    auto resp = soapcalls::description_get(url);
    if (!resp) {
        return std::unexpected(resp.error());
    }
    return soapcalls::description_body(**resp);
}

// Whether a service description lists an action of that name.
std::optional<bool> lists_action(std::string_view scpd, std::string_view action) {
    auto doc = parse_xml(scpd);
    if (!doc) {
        return std::nullopt;
    }
    for (const auto& a : children_local(child_local(doc->root(), "actionList"), "action")) {
        if (trim(element_text(child_local(a, "name")), kCWhiteSpace) == action) {
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep = ", ") {
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : sep) + i;
    }
    return out;
}

// Sets path only when an address to serve on is found; on failure it is left as the caller gave
// it. The interfaces are read once, so the list that is printed is also the one the route is
// chosen from.
void report_machine(Report& r, const DoctorRequest& request, std::optional<ServingPath>& path) {
    r.section("This machine");
    const auto interfaces = local_interfaces();
    for (const auto& i : interfaces) {
        std::vector<std::string> addresses;
        for (const auto& a : i.addresses) {
            addresses.push_back(a.address + "/" + std::to_string(a.prefix));
        }
        std::string text =
            std::string(i.up ? "up" : "down") + (addresses.empty() ? "" : ", " + joined(addresses));
        if (i.kind == InterfaceKind::Loopback) {
            text += " (loopback)";
        } else if (!kind_name(i.kind).empty()) {
            text += " (" + std::string(kind_name(i.kind)) + ")";
        }
        r.line("interface " + i.name, text);
    }
    auto found = serving_path(request.renderer_url, interfaces);
    if (!found) {
        r.problem("no address to serve the renderer on: " + found.error().message());
        // The route and firewall checks below need the port and the interface of the serving path,
        // so there is nothing more to test without one.
        return;
    }
    path = *found;
    r.line("serves on", path->local_address + " port " + std::to_string(path->port) +
                            (path->interface.empty() ? "" : " (" + path->interface + ")"));
    r.line("route", path->why);
    // A kind that has a name is a problem on the serving path, though the same kind is only a
    // remark in the interface list above. This test and the next are independent, so one route can
    // add two problems to the count.
    if (!kind_name(path->kind).empty()) {
        r.problem("the renderer is reached through " + path->interface + ", a " +
                  std::string(kind_name(path->kind)) +
                  ": the renderer may not reach this machine there; take that interface down or "
                  "route the renderer's network through the one it is on");
    }
    if (!path->directly_connected) {
        r.problem("the renderer is on no directly connected network: " + path->why);
    }
    const auto wall = check_firewall(path->port, path->interface);
    // Only Drops counts as a problem. Rules that could not be read are stated as a plain line,
    // since that says nothing about whether the port is open.
    switch (wall.kind) {
        case FirewallVerdict::Kind::Unread:
            r.line("firewall", "could not read the firewall rules (" + wall.reason + ")");
            break;
        case FirewallVerdict::Kind::LetsIn:
            r.line("firewall", wall.source + " lets TCP port " + std::to_string(path->port) +
                                   " in (" + std::to_string(wall.rules) +
                                   " rules on the input path)");
            break;
        case FirewallVerdict::Kind::Drops:
            r.line("firewall", wall.source + ": \"" + wall.rule + "\" (" + wall.where + ")");
            // An uncertain verdict softens the wording to "may drop" but is counted like a certain
            // one.
            r.problem(std::string("the firewall on this machine ") +
                      (wall.uncertain ? "may drop" : "drops") + " the media port: " + wall.source +
                      " rule \"" + wall.rule + "\" in " + wall.where + " stops TCP port " +
                      std::to_string(path->port) + " on " +
                      (path->interface.empty() ? std::string("this machine") : path->interface));
            break;
    }
}

// Goes through match_profile and the overrides file separately instead of asking profile_for, so
// the report can show the catalogue's row and what the user changed in it as two facts. No request
// headers are passed, so a rule that tests for a User-Agent or X-AV-Client-Info pattern cannot
// hold here.
void report_profile(Report& r, const DoctorRequest& request,
                    const soapcalls::DeviceIdentity& identity) {
    const devices::RendererProfile& matched = devices::match_profile(identity);
    r.line("profile", matched.name + " (" + matched.label + ")");
    if (request.overrides_file.empty()) {
        r.line("override", "none (no folder for the overrides file)");
        return;
    }
    // Three outcomes to keep apart: an error when the file can't be used, which is a problem; an
    // empty optional when there is no file, which is normal; and the overrides themselves.
    auto overrides = devices::read_profile_overrides(request.overrides_file);
    if (!overrides) {
        r.problem(overrides.error().message() + "; the built-in profiles are used");
        return;
    }
    if (!*overrides) {
        r.line("override", "none (" + request.overrides_file + " does not exist)");
        return;
    }
    const devices::OverrideEntry* entry = (*overrides)->entry_for(identity);
    if (!entry) {
        r.line("override", "none for this renderer in " + request.overrides_file);
        return;
    }
    const auto applied = (*overrides)->apply(matched, identity);
    std::vector<std::string> changed;
    // The name is compared on its own, so an entry that moves the renderer to another profile says
    // so before the behaviours that differ as a result.
    if (applied.name != matched.name) {
        changed.push_back("profile = " + applied.name);
    }
    const auto before = devices::behaviours_of(matched);
    const auto after = devices::behaviours_of(applied);
    // Both lists come from behaviours_of, which writes the behaviours in a fixed order, so the
    // same index means the same behaviour. With "metadata" at "full" in the matched row and
    // "minimal" after the override, the line gets "metadata = minimal"; equal values are left out.
    for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
        if (after[i].second != before[i].second) {
            changed.push_back(after[i].first + " = " + after[i].second);
        }
    }
    // An entry may fit the renderer and still set only what the profile already has. That is
    // reported as "changes nothing", so the user can tell it from an entry that was not found.
    r.line("override", "[" + shown(entry->renderer) + "] on line " + std::to_string(entry->line) +
                           " of " + request.overrides_file + ": " +
                           (changed.empty() ? std::string("changes nothing") : joined(changed)));
}

// What a cast to this renderer would try first: the offers that worked on it before, per type.
void report_remembered(Report& r, const std::string& udn) {
    const auto offers = cast::RememberedOffers::in_state_folder();
    if (offers.path().empty()) {
        r.line("remembered offers", "none (no folder for them)");
        return;
    }
    // Offers are kept per UDN, so a renderer that gives none is treated as having nothing
    // remembered and the store is not asked.
    const auto kept =
        udn.empty() ? std::vector<std::pair<std::string, cast::Offer>>() : offers.kept_for(udn);
    if (kept.empty()) {
        r.line("remembered offers", "none in " + offers.path());
        return;
    }
    for (const auto& [type, offer] : kept) {
        r.line("remembered offer", "for " + shown(type) + ": " + shown(cast::offer_text(offer)));
    }
}

// An unknown list is reported with its reason as an ordinary line, not as a problem, so it doesn't
// raise the count.
void report_sink(Report& r, const std::optional<soapcalls::SinkProtocols>& sink,
                 const std::string& why_unknown) {
    r.section("What it says it plays (Sink protocol list)");
    if (!sink) {
        r.line("unknown", why_unknown);
        return;
    }
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& t : sink->types) {
        const std::size_t slash = t.find('/');
        // The group is the part before the slash: "video/mp4" has it at index 5 and goes under
        // "video". A type without a slash becomes its own group, as substr up to npos takes all of
        // it. The bare "*" is named "anything".
        const std::string group = t == "*" ? "anything" : t.substr(0, slash);
        auto& list = groups[group];
        if (std::find(list.begin(), list.end(), t) == list.end()) {
            list.push_back(shown(t));
        }
    }
    // The map gives the groups in alphabetical order, while the types inside each keep the order
    // in which the renderer listed them.
    for (const auto& [group, types] : groups) {
        r.line(group, joined(types));
    }
    if (!sink->profiles.empty()) {
        std::vector<std::string> names;
        for (const auto& p : sink->profiles) {
            if (std::find(names.begin(), names.end(), shown(p)) == names.end()) {
                names.push_back(shown(p));
            }
        }
        r.line("DLNA profiles", joined(names));
    }
}

// The video must not be encoded anew, and the audio must be copied or left out. One encoded stream
// is enough to make the job a transcode.
bool is_remux(const utils::TranscodeSettings& s) {
    return s.video != utils::VideoWay::Encode &&
           (s.audio == utils::AudioWay::Copy || s.audio == utils::AudioWay::Drop);
}

// Judges the media by the same planning calls for every type and ends in one of five ways:
// unreadable, plays as it is, nothing to convert it to, conversion can't be planned, or needs a
// remux or transcode. Without a sink list the plan is made from the type alone.
void report_media(Report& r, const DoctorRequest& request,
                  const std::optional<soapcalls::SinkProtocols>& sink) {
    // A file wins when the request names both a file and a URL. Its path is made absolute, so the
    // heading shows exactly which file was looked at.
    const bool file = !request.media_file.empty();
    const std::string name = file ? absolute_path(request.media_file) : request.media_url;
    r.section("Media " + name);
    auto media = cast::prepare_media(
        file ? cast::MediaSource(cast::LocalFile{name}) : cast::MediaSource(cast::RemoteUrl{name}),
        false);
    if (!media) {
        r.line("verdict", "cannot be cast");
        r.problem("it cannot be read: " + media.error().message());
        return;
    }
    r.line("type", media->type);
    const auto as_is = soapcalls::plan_media(media->type, false, sink);
    // Both conditions are needed: without a transcode the plan can still name a type the renderer
    // does not list, and such media would not play as it is.
    if (!as_is.transcode && as_is.unlisted_type.empty()) {
        r.line("verdict", "plays as it is");
        r.line("reason", sink ? "the renderer's list takes " + media->type
                              : "the renderer's list is unknown; it is sent as " + media->type);
        return;
    }
    // What a cast would convert: the audio a renderer lacks is converted by itself, a video only
    // with -tc.
    const auto plan = as_is.transcode ? as_is : soapcalls::plan_media(media->type, true, sink);
    // This plan was made with conversion allowed, so if it still holds no transcode, -tc would not
    // help either.
    if (!plan.transcode) {
        r.line("verdict", "cannot be cast");
        r.problem("the renderer does not list " + media->type +
                  ", and only video and audio can be converted for it");
        return;
    }
    auto choice = cast::plan_transcode(*media, plan.media_type, sink);
    if (!choice) {
        r.line("verdict", "cannot be cast");
        r.problem("the renderer does not list " + media->type +
                  ", and converting it fails: " + choice.error().message());
        return;
    }
    const bool remux = is_remux(choice->settings);
    r.line("verdict", remux ? "needs a remux" : "needs a transcode");
    // When the first plan already converts, a plain cast does it unasked. Otherwise the conversion
    // came only from the second plan, and the user is told to add -tc.
    r.line("reason", "the renderer does not list " + media->type + "; " + choice->reason +
                         (as_is.transcode ? "" : " (cast it with -tc)"));
}

// Only asks the renderer for its state and sets nothing, so it can run while something is playing.
// Each query is reported by itself: one that fails doesn't stop those after it.
void report_control(Report& r, const soapcalls::RendererServices& services,
                    const std::string& renderer_url, const std::vector<ServiceEntry>& entries) {
    r.section("Control");
    if (services.rendering_control_url.empty()) {
        r.line("volume", "no RenderingControl service: no volume or mute");
    } else {
        // The default range stands in both when the service has no description URL and when
        // reading it fails. Neither case is a problem, and the line below prints the range in use
        // without saying which it was.
        const auto range = services.rendering_control_scpd_url.empty()
                               ? soapcalls::VolumeRange{}
                               : soapcalls::get_volume_range(services.rendering_control_scpd_url)
                                     .value_or(soapcalls::VolumeRange{});
        r.line("volume range", std::to_string(range.min) + "-" + std::to_string(range.max));
        if (auto v = soapcalls::get_volume(services.rendering_control_url, range)) {
            r.line("volume", std::to_string(*v));
        } else {
            r.problem("GetVolume: " + v.error().message());
        }
        if (auto m = soapcalls::get_mute(services.rendering_control_url)) {
            // The answer is text and is not trusted to be a digit: "1" is on, "0" is off, and
            // anything else is quoted as sent, so an unusual reply stays visible.
            r.line("mute", *m == "1" ? "on" : *m == "0" ? "off" : "\"" + shown(*m) + "\"");
        } else {
            r.problem("GetMute: " + m.error().message());
        }
    }
    // The transport queries are methods of a cast record, so one is made just for them. The
    // control URL is all that is filled in; no cast is started.
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = services.av_transport_control_url;
    if (auto state = record->get_transport_info()) {
        r.line("transport state", shown(*state));
    } else {
        r.problem("GetTransportInfo: " + state.error().message());
    }
    if (auto pos = record->get_position_info()) {
        // A renderer may answer without a usable time. That still counts as answering, and the
        // missing value is shown as "unknown".
        auto time = [](const std::optional<std::chrono::seconds>& t) {
            return t ? soapcalls::format_media_time(*t) : std::string("unknown");
        };
        r.line("GetPositionInfo",
               "answers (" + time(pos->rel_time) + " of " + time(pos->track_duration) + ")");
    } else {
        r.problem("GetPositionInfo is not answered, so no position is shown and seeking is off: " +
                  pos.error().message());
    }
    // Seek is judged without seeking: the service description lists it or not, and the actions
    // the renderer offers now tell whether it would take one at this moment.
    std::string seek = "not known (no AVTransport service description)";
    // Finds the service by its id, not its type, so the version in the type does not matter. If
    // the service is absent, or its description lies on another host, seek keeps the text it
    // started with.
    for (const auto& e : entries) {
        if (e.id != "urn:upnp-org:serviceId:AVTransport") {
            continue;
        }
        const std::string url = scpd_url_of(renderer_url, e.scpd_url);
        if (url.empty()) {
            break;
        }
        auto scpd = fetch_document(url);
        // A failed fetch and a document that does not parse both leave listed empty, so the text
        // below must test scpd first to give the right reason.
        auto listed = scpd ? lists_action(*scpd, "Seek") : std::nullopt;
        seek = !scpd     ? "not known (" + scpd.error().message() + ")"
               : !listed ? std::string("not known (its service description does not parse)")
               : *listed ? std::string("listed in its AVTransport service description")
                         : std::string("not listed in its AVTransport service description");
    }
    // Added to the text above rather than replacing it: the description tells whether Seek exists
    // at all, the current actions whether it is offered at this moment. If the query fails,
    // nothing is added and no problem is counted.
    if (auto actions = record->get_current_transport_actions()) {
        seek += "; current actions: " + (actions->empty() ? std::string("none") : shown(*actions));
    }
    r.line("Seek", seek);
}

}  // namespace

std::string problems_line(int problems) {
    return "doctor: " + std::to_string(problems) + " problems found";
}

// Returns the number of problems, so 0 means that none were found. The parts run in a fixed order,
// and later ones use what earlier ones read: the description gives the service URLs, and the sink
// list decides the media verdict.
int run_doctor(const DoctorRequest& request, std::ostream& out) {
    Report r(out);
    out << "Velza doctor, version " << version_text() << "\n";
    out << "renderer: " << shown(request.renderer_url) << "\n";
    std::optional<ServingPath> path;
    // Comes before the first request to the renderer, so the network and firewall findings are in
    // the report even when the renderer does not answer.
    report_machine(r, request, path);

    r.section("Renderer");
    auto body = fetch_document(request.renderer_url);
    // A failed fetch is carried over as the error of services, so the one check below covers both
    // a description that did not arrive and one that could not be read.
    Result<soapcalls::RendererServices> services =
        body ? soapcalls::services_from_description(request.renderer_url, *body)
             : Result<soapcalls::RendererServices>(std::unexpected(body.error()));
    if (!services) {
        r.problem("its description cannot be read: " + services.error().message());
        // The early way out still writes the closing count line, so a report ends the same way
        // whether or not the renderer could be read.
        out << "\n" << problems_line(r.problems()) << "\n";
        return r.problems();
    }
    const auto& id = services->identity;
    r.line("name", or_none(id.friendly_name));
    r.line("manufacturer", or_none(id.manufacturer));
    r.line("model", or_none(id.model_name) + (id.model_number.empty()
                                                  ? std::string()
                                                  : " (number " + shown(id.model_number) + ")"));
    r.line("UDN", or_none(id.udn));
    r.line("device", or_none(id.device_type));
    const auto entries = services_of(*body);
    std::vector<std::string> versions;
    for (const auto& e : entries) {
        versions.push_back(shown(short_type(e.type)));
    }
    r.line("services", versions.empty() ? std::string("(none listed)") : joined(versions));
    report_profile(r, request, id);
    report_remembered(r, id.udn);

    // Exactly one of these two ends up filled: either the list, or the reason there is none, which
    // report_sink then prints.
    std::optional<soapcalls::SinkProtocols> sink;
    std::string why_unknown;
    if (services->connection_manager_url.empty()) {
        why_unknown = "the renderer has no ConnectionManager service";
    } else if (auto got = soapcalls::get_sink_protocols(services->connection_manager_url)) {
        // An empty list is treated as no list at all. Passed on as it is, it would read as a
        // renderer that plays nothing, instead of one that did not say.
        if (got->types.empty()) {
            why_unknown = "the list is empty";
        } else {
            sink = std::move(*got);
        }
    } else {
        // got is declared in the condition above and is still in scope in this branch, where it
        // holds the error.
        why_unknown = got.error().message();
    }
    report_sink(r, sink, why_unknown);
    if (!request.media_file.empty() || !request.media_url.empty()) {
        report_media(r, request, sink);
    }
    report_control(r, *services, request.renderer_url, entries);
    out << "\n" << problems_line(r.problems()) << "\n";
    return r.problems();
}

}  // namespace velza::doctor
