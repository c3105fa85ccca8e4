#pragma once
// Fake renderers of the TV families that refuse a cast unless it is offered their way, each as
// renderer-quirks.md tells it (one behaviour each), over FakeRenderer: a test makes a
// FakeRenderer and hands it to make_refusing. They report their state by events as gmediarender
// does (an initial STOPPED, PLAYING on a Play they take; the initial event before the answer to
// the SUBSCRIBE, as Kodi sends it), and play until they are stopped.

#include <chrono>
#include <string>

#include "tests/support/fake_renderer.h"

namespace velza::testing {

enum class RefusingFamily {
    // Panasonic and some Samsung sets: the set-up fails (714) unless the metadata is a minimal
    // DIDL (title, class, one res: no Samsung namespace, no subtitles).
    MinimalMetadataOnly,
    // Some Sony Bravia sets: 714 for a protocolInfo that carries DLNA.ORG_FLAGS.
    RefusesDlnaFlags,
    // A set that takes any URI, and on Play fetches the media's head and stops with
    // TransportStatus ERROR_OCCURRED unless it is MPEG-TS.
    ErrorForUntakenType,
    // A set that looks at the media's head on SetAVTransportURI and faults 714 unless it is
    // MPEG-TS or MP3 (some receivers play nothing else).
    FaultsForUntakenType,
};

// Also gives the fake a UDN of its own (uuid:refusing-...), so that what one test's cast
// remembers of it never reaches another's.
// `plays_after`: how long after a Play it takes the fake reports PLAYING (a front end's test
// reads what the start told before it).
void make_refusing(FakeRenderer& renderer, RefusingFamily family,
                   std::chrono::milliseconds plays_after = std::chrono::milliseconds(30));

// The CurrentURIMetaData of a SetAVTransportURI body, unescaped once ("" when empty).
[[nodiscard]] std::string uri_metadata(const std::string& set_uri_body);

}  // namespace velza::testing
