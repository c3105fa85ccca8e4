// The fallback ladder's offers, the lines that tell its steps, and the file of offers that
// worked (per renderer UDN, in the XDG state folder).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cast/offer_ladder.h"
#include "cast/remembered_offers.h"
#include "devices/renderer_profiles.h"
#include "tests/support/http_fixture.h"

namespace velza::cast {
namespace {

using soapcalls::MetadataForm;
using velza::testing::TempDir;

// An offer written short: the type, then what is given up ("pn", "flags"), the metadata ("min",
// "none") and the delivery ("remux", "transcode").
Offer offer(const std::string& type, std::vector<std::string> given_up = {}) {
    // Only the type is set here; the other members keep their defaults, which stand for the full
    // offer. The text test below shows them: an offer given "pn" and "min" still reads flags=1 and
    // delivery=as-is.
    Offer o{.media_type = type};
    // The words are applied in order. "min" and "none" write the same member, so the later one
    // wins, as do "remux" and "transcode". A word that matches no branch changes nothing, so a
    // misspelt one yields a fuller offer than the case meant.
    for (const auto& g : given_up) {
        if (g == "pn") {
            o.profile_name = false;
        } else if (g == "flags") {
            o.flags = false;
        } else if (g == "min") {
            o.metadata = MetadataForm::Minimal;
        } else if (g == "none") {
            o.metadata = MetadataForm::None;
        } else if (g == "remux") {
            o.delivery = Delivery::Remux;
        } else if (g == "transcode") {
            o.delivery = Delivery::Transcode;
        }
    }
    return o;
}

// Each step keeps what the steps before it gave up, so the expected lists grow word by word.
// Metadata is the exception: "none" takes the place of "min" rather than joining it.
TEST(OfferLadder, StepsInTheirFixedOrderEachGivingUpOneMoreThing) {
    // Both the remux and the transcode of a video are offered under this type, so only the
    // delivery tells them apart. The audio case ends in audio/mpeg instead.
    const std::string ts = "video/mp2t";
    struct Case {
        const char* name;
        LadderStart start;
        std::vector<Offer> want;
    };
    // The longest lists here hold six offers. Matroska uses them up with the full offer, pn,
    // flags, min, none and remux, which leaves no room for a transcode. WebM has no pn step, so
    // its transcode fits as the sixth. A family spelling takes a place of its own in the same way.
    const Case cases[] = {
        {"a Matroska file with ffmpeg: six offers, the transcode left out",
         {.first = offer("video/x-matroska"), .convertible = Convertible::Video},
         {offer("video/x-matroska"), offer("video/x-matroska", {"pn"}),
          offer("video/x-matroska", {"pn", "flags"}),
          offer("video/x-matroska", {"pn", "flags", "min"}),
          offer("video/x-matroska", {"pn", "flags", "none"}),
          offer(ts, {"pn", "flags", "none", "remux"})}},
        {"a type without a profile: no DLNA.ORG_PN step, room for the transcode",
         {.first = offer("video/webm"), .convertible = Convertible::Video},
         {offer("video/webm"), offer("video/webm", {"flags"}),
          offer("video/webm", {"flags", "min"}), offer("video/webm", {"flags", "none"}),
          offer(ts, {"flags", "none", "remux"}), offer(ts, {"flags", "none", "transcode"})}},
        {"the family's spelling first",
         {.first = offer("video/x-matroska"), .family_type = "video/x-mkv"},
         {offer("video/x-matroska"), offer("video/x-mkv"), offer("video/x-mkv", {"pn"}),
          offer("video/x-mkv", {"pn", "flags"}), offer("video/x-mkv", {"pn", "flags", "min"}),
          offer("video/x-mkv", {"pn", "flags", "none"})}},
        {"an audio file with ffmpeg: transcoded into MP3 at the end",
         {.first = offer("audio/flac"), .convertible = Convertible::Audio},
         {offer("audio/flac"), offer("audio/flac", {"flags"}),
          offer("audio/flac", {"flags", "min"}), offer("audio/flac", {"flags", "none"}),
          offer("audio/mpeg", {"flags", "none", "transcode"})}},
        {"no ffmpeg (or not a local file): the metadata steps only",
         {.first = offer("audio/flac")},
         {offer("audio/flac"), offer("audio/flac", {"flags"}),
          offer("audio/flac", {"flags", "min"}), offer("audio/flac", {"flags", "none"})}},
        {"a first offer that gave up its flags already",
         {.first = offer("image/png", {"flags"})},
         {offer("image/png", {"flags"}), offer("image/png", {"flags", "pn"}),
          offer("image/png", {"flags", "pn", "min"}), offer("image/png", {"flags", "pn", "none"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = offer_ladder(c.start);
        EXPECT_LE(got.size(), kMaxOffers);
        // This has to stop the case on a mismatch: the loop below runs to the size of got and
        // indexes c.want with it, so a longer ladder would read past the end.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The texts carry the type, both switches, the metadata and the delivery, so comparing
            // them misses none of these and a failure prints both offers readably.
            EXPECT_EQ(offer_text(got[i]), offer_text(c.want[i])) << "offer " << i;
        }
    }
}

// The first offer is what the renderer's profile says; a family's own spelling goes first and
// ours is its step.
TEST(OfferLadder, TheFirstOfferIsTheProfiles) {
    struct Case {
        const char* profile;
        std::string type;
        Offer first;
        // The other spelling that the ladder is to try as its own step, or empty where the profile
        // has none for this type.
        std::string family_type;
    };
    // The Samsung profile swaps the spellings for Matroska: video/x-mkv goes out first and
    // video/x-matroska moves into family_type. For video/mp4 the same profile changes nothing, so
    // the swap depends on the type and not on the profile alone.
    const Case cases[] = {
        {"generic", "video/x-matroska", offer("video/x-matroska"), ""},
        {"samsung-pre-tizen", "video/x-matroska", offer("video/x-mkv"), "video/x-matroska"},
        {"samsung-pre-tizen", "video/mp4", offer("video/mp4"), ""},
        {"sony-bravia", "video/mp4", offer("video/mp4", {"flags"}), ""},
        {"panasonic-viera", "video/mp4", offer("video/mp4", {"none"}), ""},
        {"gmediarender", "video/mp4", offer("video/mp4"), ""},
        {"rygel", "video/mp4", offer("video/mp4"), ""},
        {"kodi", "video/mp4", offer("video/mp4"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.type);
        const auto* profile = devices::find_profile(c.profile);
        // The profile is dereferenced just below, so an unknown name must end the test here.
        ASSERT_NE(profile, nullptr);
        // Convertible::No is enough here, since only the first offer and the other spelling are
        // looked at and no ladder is built.
        const auto start = ladder_start_for(*profile, c.type, Convertible::No);
        EXPECT_EQ(offer_text(start.first), offer_text(c.first));
        EXPECT_EQ(start.family_type, c.family_type);
    }
}

TEST(OfferLadder, TheFaultsAnotherOfferMayCure) {
    // The code is streamed into the message because the expectation by itself would not say which
    // round of the loop failed.
    for (int code : {402, 501, 701, 714, 716}) {
        EXPECT_TRUE(curable_fault(code)) << code;
    }
    // An action the renderer lacks, a wrong instance, a URI it cannot reach at all: no offer of
    // the same media changes those.
    for (int code : {401, 500, 702, 718, 0}) {
        EXPECT_FALSE(curable_fault(code)) << code;
    }
}

TEST(OfferLadder, StepLines) {
    // The step line gives the number of a fault but not its description, so "Illegal MIME" appears
    // in none of the texts below.
    const OfferRefusal fault714{soapcalls::UpnpFault{.code = 714, .description = "Illegal MIME"}};
    // No fault at all means that the renderer took the offer and then stopped by itself, which the
    // line words as ERROR_OCCURRED.
    const OfferRefusal stopped{std::nullopt};
    const Offer mkv = offer("video/x-matroska", {"pn", "flags", "none"});
    struct Case {
        Offer refused;
        OfferRefusal why;
        Offer next;
        // True when the refused offer was the one remembered from an earlier cast. The ladder then
        // goes back up, so the next offer may hold more than the refused one: the last case goes
        // from minimal metadata to full.
        bool remembered;
        std::string want;
    };
    // A line names only what changes between the two offers. When type and delivery change
    // together, as from Matroska to the remux, the delivery is what gets told: "as MPEG-TS", not
    // "as video/mp2t".
    const Case cases[] = {
        {mkv, fault714, offer("video/mp2t", {"pn", "flags", "none", "remux"}), false,
         "the renderer refused video/x-matroska (UPnP error 714); trying it as MPEG-TS"},
        {mkv, stopped, offer("video/mp2t", {"pn", "flags", "none", "remux"}), false,
         "the renderer refused video/x-matroska (it stopped with ERROR_OCCURRED); trying it as "
         "MPEG-TS"},
        {offer("video/mp2t", {"remux"}), fault714, offer("video/mp2t", {"transcode"}), false,
         "the renderer refused video/mp2t (UPnP error 714); trying it transcoded"},
        {offer("video/x-matroska"), fault714, offer("video/x-mkv"), false,
         "the renderer refused video/x-matroska (UPnP error 714); trying it as video/x-mkv"},
        {offer("video/mp4"), fault714, offer("video/mp4", {"pn"}), false,
         "the renderer refused video/mp4 (UPnP error 714); trying it without DLNA.ORG_PN"},
        {offer("video/mp4", {"pn"}), fault714, offer("video/mp4", {"pn", "flags"}), false,
         "the renderer refused video/mp4 (UPnP error 714); trying it without DLNA.ORG_FLAGS"},
        {offer("video/mp4", {"flags"}), fault714, offer("video/mp4", {"flags", "min"}), false,
         "the renderer refused video/mp4 (UPnP error 714); trying it with minimal metadata"},
        {offer("video/mp4", {"min"}), fault714, offer("video/mp4", {"none"}), false,
         "the renderer refused video/mp4 (UPnP error 714); trying it without metadata"},
        {offer("video/mp4", {"min"}), fault714, offer("video/mp4"), true,
         "the renderer refused video/mp4 as it took it last time (UPnP error 714); trying it "
         "with full metadata"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_line(c.refused, c.why, c.next, c.remembered), c.want);
    }
}

TEST(OfferLadder, OfferTextRoundTripsAndDamagedTextIsNoOffer) {
    for (const auto& o :
         {offer("video/mp4"), offer("video/x-mkv", {"pn", "flags", "min"}),
          offer("video/mp2t", {"none", "remux"}), offer("video/mp2t", {"transcode"})}) {
        const auto back = offer_from_text(offer_text(o));
        // The result is dereferenced on the next line, so a text that does not read back must stop
        // the test.
        ASSERT_TRUE(back) << offer_text(o);
        EXPECT_EQ(*back, o);
    }
    // The exact text matters beyond the round trip, because it is what the file of offers holds:
    // with another spelling, lines written earlier would no longer be read.
    EXPECT_EQ(offer_text(offer("video/mp4", {"pn", "min"})),
              "type=video/mp4 pn=0 flags=1 metadata=minimal delivery=as-is");
    // Apart from the empty text, each entry breaks one rule: fields left out, a switch other than
    // 0 or 1, a type without a slash, an unknown metadata or delivery word, a field given twice,
    // and a word left over at the end.
    for (const char* bad :
         {"", "type=video/mp4", "type=video/mp4 pn=2 flags=1 metadata=full delivery=as-is",
          "type=mp4 pn=1 flags=1 metadata=full delivery=as-is",
          "type=video/mp4 pn=1 flags=1 metadata=some delivery=as-is",
          "type=video/mp4 pn=1 flags=1 metadata=full delivery=fast",
          "type=video/mp4 pn=1 pn=1 flags=1 metadata=full delivery=as-is",
          "type=video/mp4 pn=1 flags=1 metadata=full delivery=as-is extra"}) {
        EXPECT_FALSE(offer_from_text(bad)) << bad;
    }
}

TEST(RememberedOffers, KeptPerRendererAndTypeReplacedAndForgotten) {
    TempDir dir;
    // The test makes neither state nor velza, so the first remember has to create both folders.
    const RememberedOffers kept(dir.path() + "/state/velza/offers");
    EXPECT_FALSE(kept.find("uuid:tv", "video/mp4")) << "no file is no offer";
    const Offer minimal = offer("video/mp4", {"pn", "flags", "min"});
    ASSERT_TRUE(kept.remember("uuid:tv", "video/mp4", minimal));
    ASSERT_TRUE(kept.remember("uuid:tv", "video/x-matroska", offer("video/mp2t", {"remux"})));
    ASSERT_TRUE(kept.remember("uuid:other", "video/mp4", offer("video/mp4", {"flags"})));
    EXPECT_EQ(kept.find("uuid:tv", "video/mp4"), minimal);
    EXPECT_FALSE(kept.find("uuid:tv", "audio/flac"));
    // Two types are kept for this UDN; the entry of uuid:other must not be counted.
    EXPECT_EQ(kept.kept_for("uuid:tv").size(), 2u);
    // The folder is the user's own.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/state/velza").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 lets the owner in and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same UDN and type replace the earlier entry, so find gives the new offer and not the
    // first match of two.
    ASSERT_TRUE(kept.remember("uuid:tv", "video/mp4", offer("video/mp4", {"none"})));
    EXPECT_EQ(kept.find("uuid:tv", "video/mp4"), offer("video/mp4", {"none"}));
    ASSERT_TRUE(kept.forget("uuid:tv", "video/mp4"));
    EXPECT_FALSE(kept.find("uuid:tv", "video/mp4"));
    EXPECT_TRUE(kept.find("uuid:tv", "video/x-matroska")) << "the other type stays";
    EXPECT_TRUE(kept.forget("uuid:nobody", "video/mp4")) << "nothing to forget is no error";

    // A renderer's UDN is outside input: one that would break the file's lines is not kept.
    ASSERT_TRUE(kept.remember("uuid:a\tb", "video/mp4", minimal));
    // remember answers true although nothing is kept: a UDN that cannot be stored is no error for
    // the caller.
    ASSERT_TRUE(kept.remember("uuid:a\nb", "video/mp4", minimal));
    EXPECT_FALSE(kept.find("uuid:a\tb", "video/mp4"));
    // Written as it stands, "uuid:a\tb" would split at its tab and read back as renderer uuid:a
    // with type b, so the shortened UDN is looked up as well.
    EXPECT_EQ(kept.kept_for("uuid:a").size(), 0u);
}

TEST(RememberedOffers, ADamagedLineCostsOnlyItsRenderer) {
    TempDir dir;
    // A line is UDN, type and offer text, parted by tabs. The second line has no tabs, the third
    // has an offer cut short, and the last is whole but lacks its newline and must still be read.
    const std::string path = dir.write("offers",
                                       "uuid:tv\tvideo/mp4\ttype=video/mp4 pn=0 flags=0 "
                                       "metadata=minimal delivery=as-is\n"
                                       "garbage line\n"
                                       "uuid:half\tvideo/mp4\ttype=video/mp4 pn=0\n"
                                       "uuid:tv2\tvideo/mp4\ttype=video/mp4 pn=1 "
                                       "flags=0 metadata=full delivery=as-is");
    const RememberedOffers kept(path);
    EXPECT_EQ(kept.find("uuid:tv", "video/mp4"), offer("video/mp4", {"pn", "flags", "min"}));
    EXPECT_FALSE(kept.find("uuid:half", "video/mp4"));
    EXPECT_EQ(kept.find("uuid:tv2", "video/mp4"), offer("video/mp4", {"flags"}));
    // Written again, the file keeps what it could read.
    ASSERT_TRUE(kept.forget("uuid:tv2", "video/mp4"));
    // forget writes the whole file anew from the entries it could read. The garbage line and
    // uuid:half go along with uuid:tv2, and only the first line is left.
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "uuid:tv\tvideo/mp4\ttype=video/mp4 pn=0 flags=0 metadata=minimal "
              "delivery=as-is\n");
}

TEST(RememberedOffers, TheStateFolderFollowsXdgStateHome) {
    const char* had_state = std::getenv("XDG_STATE_HOME");
    const char* had_home = std::getenv("HOME");
    // The values are copied before the loop, since setenv and unsetenv may invalidate the pointers
    // that getenv gave. An empty optional keeps "unset" apart from "set but empty".
    const std::optional<std::string> state = had_state ? std::optional(had_state) : std::nullopt;
    const std::optional<std::string> home = had_home ? std::optional(had_home) : std::nullopt;
    struct Case {
        const char* state;  // nullptr: unset
        const char* home;
        std::string want;
    };
    // With neither variable set there is no folder to name, so the path is empty rather than a
    // bare "/offers".
    const Case cases[] = {
        {"/st", "/home/u", "/st/velza"},
        {nullptr, "/home/u", "/home/u/.local/state/velza"},
        // A relative XDG_STATE_HOME is to be ignored, as the base directory rules say.
        {"rel", "/home/u", "/home/u/.local/state/velza"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        // The environment has to be set before this call, as the path is worked out from it. Only
        // the path is compared, so /st and /home/u need not exist.
        EXPECT_EQ(RememberedOffers::in_state_folder().path(),
                  c.want.empty() ? std::string() : c.want + "/offers");
    }
    // The variables belong to the whole process, so later tests would see the last case's values.
    // The loop uses EXPECT and not ASSERT, so a failed case still reaches this point.
    state ? setenv("XDG_STATE_HOME", state->c_str(), 1) : unsetenv("XDG_STATE_HOME");
    home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace velza::cast
