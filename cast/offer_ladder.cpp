/*
 * Works out the forms in which a cast's media may be offered to a renderer, and puts them into
 * words. ladder_start_for turns a renderer's profile into a first offer, and offer_ladder derives
 * the later ones from it, each built on the one before. When an offer is refused, curable_fault
 * tells whether another form is worth trying, and step_line names the refusal and what changes
 * next. offer_text and offer_from_text carry an offer to a line of text and back through shared
 * word tables. Nothing here keeps state between calls.
 */
#include "cast/offer_ladder.h"

#include <array>
#include <sstream>
#include <utility>

#include "utils/dlna.h"
#include "utils/transcoding.h"

namespace velza::cast {

namespace {

using soapcalls::MetadataForm;

// These words are both written and read back: after a rename, a line holding the old word finds no
// match and offer_from_text rejects it whole.
constexpr std::array<std::pair<MetadataForm, std::string_view>, 3> kMetadataWords = {{
    {MetadataForm::Full, "full"},
    {MetadataForm::Minimal, "minimal"},
    {MetadataForm::None, "none"},
}};
constexpr std::array<std::pair<Delivery, std::string_view>, 3> kDeliveryWords = {{
    {Delivery::AsItIs, "as-is"},
    {Delivery::Remux, "remux"},
    {Delivery::Transcode, "transcode"},
}};

template <typename T, std::size_t N>
std::string_view word_of(const std::array<std::pair<T, std::string_view>, N>& words, T value) {
    for (const auto& [v, w] : words) {
        if (v == value) {
            return w;
        }
    }
    // Reached only by a value the table lacks, so a new enumerator needs its entry here or it
    // would be written under the first word.
    return words.front().second;
}

template <typename T, std::size_t N>
std::optional<T> value_of(const std::array<std::pair<T, std::string_view>, N>& words,
                          std::string_view word) {
    for (const auto& [v, w] : words) {
        if (w == word) {
            return v;
        }
    }
    return std::nullopt;
}

// What an audio file is transcoded to: MP3 is what every renderer plays.
constexpr std::string_view kAudioTarget = "audio/mpeg";

bool has_profile(const std::string& media_type) {
    return utils::dlna_profiles().contains(media_type);
}

// What the step to `next` tries, after "trying ".
std::string what_next(const Offer& refused, const Offer& next) {
    // The first difference found names the step, so the order matters. Delivery comes before the
    // type because a conversion usually changes both: going from video/x-matroska to a remux
    // should read "it as MPEG-TS", not as a mere change of type.
    if (next.delivery == Delivery::Transcode && refused.delivery != Delivery::Transcode) {
        return "it transcoded";
    }
    if (next.delivery == Delivery::Remux && refused.delivery != Delivery::Remux) {
        return utils::is_mpeg_ts_type(next.media_type) ? "it as MPEG-TS"
                                                       : "it as " + next.media_type;
    }
    if (next.media_type != refused.media_type) {
        return "it as " + next.media_type;
    }
    if (!next.profile_name && refused.profile_name) {
        return "it without DLNA.ORG_PN";
    }
    if (!next.flags && refused.flags) {
        return "it without DLNA.ORG_FLAGS";
    }
    if (next.metadata != refused.metadata) {
        return next.metadata == MetadataForm::None      ? "it without metadata"
               : next.metadata == MetadataForm::Minimal ? "it with minimal metadata"
                                                        : "it with full metadata";
    }
    // Reached when the only change gives something back, such as a refused offer without
    // DLNA.ORG_PN followed by one that has it.
    return "it as first offered";
}

}  // namespace

LadderStart ladder_start_for(const devices::RendererProfile& profile, const std::string& media_type,
                             Convertible convertible) {
    // Delivery keeps its default, AsItIs, which leaves the conversion steps open to offer_ladder.
    LadderStart start{
        .first =
            Offer{.media_type = devices::spelled_mime_type(profile, media_type),
                  .profile_name = profile.dlna_profile_name,
                  .flags = profile.dlna_flags,
                  .metadata = profile.metadata == devices::MetadataMode::None ? MetadataForm::None
                              : profile.metadata == devices::MetadataMode::Minimal
                                  ? MetadataForm::Minimal
                                  : MetadataForm::Full},
        .family_type = {},
        .convertible = convertible,
    };
    // A family that spells the type its own way is offered that first; the other spelling is the
    // first step, for a model of the family that reads ours after all.
    if (start.first.media_type != media_type) {
        // If the profile spells video/x-matroska as video/x-mkv, the first offer says video/x-mkv
        // and this holds video/x-matroska. Left empty, it means there is no second spelling to
        // try.
        start.family_type = media_type;
    }
    return start;
}

std::vector<Offer> offer_ladder(const LadderStart& start) {
    std::vector<Offer> offers{start.first};
    // Each step edits a copy of the last offer, so what was given up stays given up. One that
    // changes nothing is skipped, and once kMaxOffers is reached the later steps fall away. A
    // video with a profile, one spelling and everything on gives first, no PN, no flags, minimal,
    // no metadata, remux: six, so the transcode is dropped. Without a profile, the transcode is
    // the sixth.
    const auto step = [&offers](auto change) {
        Offer next = offers.back();
        change(next);
        if (next != offers.back() && offers.size() < kMaxOffers) {
            offers.push_back(std::move(next));
        }
    };
    if (start.first.delivery == Delivery::AsItIs && !start.family_type.empty()) {
        step([&](Offer& o) { o.media_type = start.family_type; });
    }
    // Looks at the type as the last offer spells it, which may be the second spelling by now.
    if (has_profile(offers.back().media_type)) {
        step([](Offer& o) { o.profile_name = false; });
    }
    step([](Offer& o) { o.flags = false; });
    step([](Offer& o) { o.metadata = MetadataForm::Minimal; });
    step([](Offer& o) { o.metadata = MetadataForm::None; });
    // The type is the transcode plan's to choose when the step is taken; the metadata and flags
    // stay as given up so far.
    if (start.convertible == Convertible::Video && start.first.delivery == Delivery::AsItIs) {
        step([](Offer& o) {
            o.delivery = Delivery::Remux;
            o.media_type = std::string(utils::kMpegTsMediaType);
        });
        // Changes only the delivery, so the type set by the remux step carries over.
        step([](Offer& o) { o.delivery = Delivery::Transcode; });
    }
    // A file first offered as MP3 gets no such step, since converting it would lead to the same
    // type.
    if (start.convertible == Convertible::Audio && start.first.delivery == Delivery::AsItIs &&
        start.first.media_type != kAudioTarget) {
        step([](Offer& o) {
            o.delivery = Delivery::Transcode;
            o.media_type = std::string(kAudioTarget);
        });
    }
    return offers;
}

bool curable_fault(int code) {
    switch (code) {
        case 402:  // invalid arguments (Samsung, on types it does not take)
        case 501:  // action failed
        case 701:  // transition not available
        case 714:  // illegal MIME type
        case 716:  // resource not found
            return true;
        default:
            return false;
    }
}

std::string OfferRefusal::reason() const {
    // An empty fault stands for the renderer's own stop, so there is no code to read.
    if (!fault) {
        return "it stopped with ERROR_OCCURRED";
    }
    return "UPnP error " + std::to_string(fault->code);
}

// With `remembered` set, a 716 on video/mp4 gives "the renderer refused video/mp4 as it took it
// last time (UPnP error 716); trying it without DLNA.ORG_PN".
std::string step_line(const Offer& refused, const OfferRefusal& why, const Offer& next,
                      bool remembered) {
    std::string line = "the renderer refused " + refused.media_type;
    if (remembered) {
        line += " as it took it last time";
    }
    return line + " (" + why.reason() + "); trying " + what_next(refused, next);
}

// Blanks separate the fields, so the media type must contain none for offer_from_text to read the
// line back.
std::string offer_text(const Offer& offer) {
    return "type=" + offer.media_type + " pn=" + (offer.profile_name ? "1" : "0") +
           " flags=" + (offer.flags ? "1" : "0") +
           " metadata=" + std::string(word_of(kMetadataWords, offer.metadata)) +
           " delivery=" + std::string(word_of(kDeliveryWords, offer.delivery));
}

// Strict on purpose of the five flags below: fields may come in any order, but each must appear
// exactly once with a known value, or the whole line is refused.
std::optional<Offer> offer_from_text(const std::string& text) {
    Offer offer;
    bool type = false, pn = false, flags = false, metadata = false, delivery = false;
    std::istringstream in(text);
    std::string field;
    while (in >> field) {
        // Splits at the first '=', so a type with a parameter, as in "type=audio/L16;rate=44100",
        // keeps its own '='.
        const auto eq = field.find('=');
        if (eq == std::string::npos) {
            return std::nullopt;
        }
        const std::string key = field.substr(0, eq);
        const std::string value = field.substr(eq + 1);
        const auto flag = [&value](bool& out) {
            if (value != "0" && value != "1") {
                return false;
            }
            out = value == "1";
            return true;
        };
        if (key == "type" && !type && value.find('/') != std::string::npos) {
            offer.media_type = value;
            type = true;
        } else if (key == "pn" && !pn && flag(offer.profile_name)) {
            // The flag is parsed last in the condition, so it is written only for a first "pn".
            // With "pn=2" it fails, no later branch matches the key, and the line is refused.
            pn = true;
        } else if (key == "flags" && !flags && flag(offer.flags)) {
            flags = true;
        } else if (auto m = value_of(kMetadataWords, value); key == "metadata" && !metadata && m) {
            offer.metadata = *m;
            metadata = true;
        } else if (auto d = value_of(kDeliveryWords, value); key == "delivery" && !delivery && d) {
            offer.delivery = *d;
            delivery = true;
        } else {
            return std::nullopt;
        }
    }
    // A missing field is not filled from Offer's defaults; empty text ends here too.
    if (!(type && pn && flags && metadata && delivery)) {
        return std::nullopt;
    }
    return offer;
}

}  // namespace velza::cast
