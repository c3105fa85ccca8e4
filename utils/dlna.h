#pragma once
// Media type detection and the DLNA content-features text. Renderers decide what they can play
// from the MIME type and the DLNA parameters we announce, in the DIDL-Lite protocolInfo and in
// the contentFeatures.dlna.org header, so both texts here are part of the wire format.

#include <map>
#include <string>

#include "base/error.h"
#include "base/stream.h"

namespace velza::utils {

// MIME type -> DLNA profile name (the "DLNA.ORG_PN=" value). Built once on first use and never
// changed, so any thread may read it without a lock.
[[nodiscard]] const std::map<std::string, std::string>& dlna_profiles();

// The DLNA.ORG_FLAGS value: streaming and background transfer modes, connection stalling and
// DLNA 1.5, then the 24 reserved digits.
[[nodiscard]] std::string default_streaming_flags();

// "DLNA.ORG_PN=...;" (only for types with a profile, and never for a transcoded stream),
// "DLNA.ORG_OP=<seek>;", "DLNA.ORG_CI=0|1;" and "DLNA.ORG_FLAGS=...". seek must be "00", "01",
// "10" or "11", else "invalid seek flag".
[[nodiscard]] Result<std::string> build_content_features(const std::string& media_type,
                                                         const std::string& seek, bool transcode);

// Which of the optional parameters go in: some renderers refuse a cast that names a profile
// (a wrong DLNA.ORG_PN is worse than none) or carries any DLNA.ORG_FLAGS.
struct FeatureParts {
    bool profile_name = true;
    bool flags = true;
    bool operator==(const FeatureParts&) const = default;
};
// The same text with only the parts asked for; without the flags it ends after DLNA.ORG_CI.
[[nodiscard]] Result<std::string> build_content_features(const std::string& media_type,
                                                         const std::string& seek, bool transcode,
                                                         FeatureParts parts);

// The MIME type ("type/subtype", "/" when unrecognised) of an open source, from one read of at
// most 261 bytes. The source is closed before either returns, on every path; the caller opens
// it again to serve it.
[[nodiscard]] Result<std::string> mime_type_of_file(ByteStream& file);
[[nodiscard]] Result<std::string> mime_type_of_stream(ByteStream& stream);

}  // namespace velza::utils
