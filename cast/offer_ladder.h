#pragma once
// The fallback ladder of a cast's start. A renderer that refuses the media as it was offered
// (a UPnP fault on SetAVTransportURI or Play that another offer can cure, or a STOPPED with
// TransportStatus ERROR_OCCURRED before it ever played) often takes it in another form: the
// type spelled as its family wants it, no DLNA.ORG_PN, no DLNA.ORG_FLAGS, a minimal DIDL, no
// DIDL at all, and, where ffmpeg can do it, the video remuxed into MPEG-TS or transcoded. The
// ladder lists those offers in that fixed order, each step giving up one more thing than the one
// before (a renderer that needs two of them is found as well), and names each step for the user.
//
// Pure values and functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "devices/renderer_profiles.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"

namespace velza::cast {

// At most this many offers in one start, the first included, and no new one begun after the
// budget: a user waits for a refusing TV no longer than that.
inline constexpr std::size_t kMaxOffers = 6;
inline constexpr std::chrono::seconds kLadderBudget{30};

// How the media reaches the renderer in an offer.
enum class Delivery {
    AsItIs,     // the media as it is (or as the cast's own transcode makes it)
    Remux,      // through ffmpeg into MPEG-TS, copying the streams the renderer takes
    Transcode,  // through ffmpeg, everything converted (H.264 and AAC in MPEG-TS)
};

// One way of offering the cast's media.
struct Offer {
    std::string media_type;  // announced in the DIDL and served as Content-Type
    bool profile_name = true;
    bool flags = true;
    soapcalls::MetadataForm metadata = soapcalls::MetadataForm::Full;
    Delivery delivery = Delivery::AsItIs;
    bool operator==(const Offer&) const = default;
};

// What ffmpeg can make of the media for the last steps: nothing (no ffmpeg, not a local file,
// transcoded already), a video's remux and transcode into MPEG-TS, an audio file's transcode
// into MP3.
enum class Convertible { No, Video, Audio };

// The first offer of a start, and what the later steps may change.
struct LadderStart {
    Offer first;
    // The spelling of the type for the step of the family's spelling (see ladder_start_for); ""
    // for no such step.
    std::string family_type{};
    Convertible convertible = Convertible::No;
};

// The start as the renderer's profile (devices/renderer_profiles.h) has it: the first offer with
// its metadata, DLNA.ORG_PN, DLNA.ORG_FLAGS and spelling of `media_type`; where the family spells
// the type its own way, the step of the other spelling offers it as we name it.
[[nodiscard]] LadderStart ladder_start_for(const devices::RendererProfile& profile,
                                           const std::string& media_type, Convertible convertible);

// The offers in the order they are tried, the first first, at most kMaxOffers; a step that
// would change nothing (no DLNA.ORG_PN for a type that has no profile) is left out.
[[nodiscard]] std::vector<Offer> offer_ladder(const LadderStart& start);

// A fault that another offer can cure: 714 (illegal MIME type), 716 (resource not found), 402
// (invalid arguments), 501 (action failed) and 701 (transition not available, at the start).
[[nodiscard]] bool curable_fault(int code);

// Why an offer failed, as the step line tells it: "UPnP error 714", or the renderer's stop.
struct OfferRefusal {
    std::optional<soapcalls::UpnpFault> fault;  // nullopt: STOPPED with ERROR_OCCURRED
    [[nodiscard]] std::string reason() const;
};

// The line that tells a step: "the renderer refused video/x-matroska (UPnP error 714); trying
// it as MPEG-TS". `remembered`: the refused offer is the one that worked last time.
[[nodiscard]] std::string step_line(const Offer& refused, const OfferRefusal& why,
                                    const Offer& next, bool remembered = false);

// An offer as one line of text, for the file of remembered offers ("type=video/x-mkv pn=0
// flags=1 metadata=minimal delivery=as-is"), and back; nullopt for a line that is not one.
[[nodiscard]] std::string offer_text(const Offer& offer);
[[nodiscard]] std::optional<Offer> offer_from_text(const std::string& text);

}  // namespace velza::cast
