#pragma once
// What worked on each renderer: the offer (cast/offer_ladder.h) that a renderer took after it
// refused the first, kept per renderer UDN in the file "offers" of $XDG_STATE_HOME/velza/
// (~/.local/state/velza/ where XDG_STATE_HOME is unset or not absolute), so that the next cast
// to it begins with that offer instead of climbing the ladder again. Beside the UDN, the type
// the media was first offered as: what a TV took for a Matroska file says nothing of an MP4.
//
// One line per renderer and type, "<UDN><TAB><type><TAB><offer text>"; a line that does not
// read as one is skipped,
// so a damaged file costs a ladder, never a cast. The file is replaced whole (written beside it,
// then renamed), so a reader never sees half of it.
//
// Threads: any thread; the calls of one process take their turn on one lock. Two processes
// writing at once: the later one's file stands.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cast/offer_ladder.h"

namespace velza::cast {

class RememberedOffers {
  public:
    // The file at `path`; its folder is made (0700) when an offer is first remembered.
    explicit RememberedOffers(std::string path);
    // The file "offers" in Velza's state folder (base/fs.h user_state_dir); none remembered or
    // kept where there is no such folder.
    [[nodiscard]] static RememberedOffers in_state_folder();

    [[nodiscard]] const std::string& path() const { return path_; }
    // The offer kept for the renderer and the type; nullopt when none is (or the file cannot be
    // read).
    [[nodiscard]] std::optional<Offer> find(const std::string& udn,
                                            const std::string& media_type) const;
    // Every offer kept for the renderer, by the type first offered.
    [[nodiscard]] std::vector<std::pair<std::string, Offer>> kept_for(const std::string& udn) const;
    // Keeps `offer` for the renderer and the type in place of what was kept. Errors name the
    // file: "remembered offers: <path>: <reason>". A UDN or type that is empty or holds control
    // characters (outside input) is not kept, without an error.
    [[nodiscard]] Status remember(const std::string& udn, const std::string& media_type,
                                  const Offer& offer) const;
    // Drops what was kept for them (nothing to do is no error).
    [[nodiscard]] Status forget(const std::string& udn, const std::string& media_type) const;

  private:
    [[nodiscard]] Status store(const std::string& udn, const std::string& media_type,
                               const std::optional<Offer>& offer) const;
    std::string path_;
};

}  // namespace velza::cast
