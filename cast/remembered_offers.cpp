/*
 * Maps a pair of renderer UDN and media type to an offer, with a small text file as the only
 * store. Lookups and changes alike parse the whole file into a sorted map under one process-wide
 * lock, so nothing is cached between calls. Remembering and forgetting share one path: load the
 * map, change one entry, write it all to a temporary file and rename that over the old one. An
 * object with an empty path finds nothing and stores nothing, without an error.
 */
#include "cast/remembered_offers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/fs.h"
#include "base/text.h"

namespace velza::cast {

namespace {

// One process's reads and replacements of the file take turns.
std::mutex& file_mu() {
    // Shared by all objects, whatever their path; a function-local static is constructed on first
    // use, even when threads race to it.
    static std::mutex mu;
    return mu;
}

// A file of a few lines per renderer; anything much larger is not ours.
constexpr std::streamsize kMaxFile = 1 << 20;

// A key of the file: one field of one line.
bool keepable(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    // Tab and newline lie below 0x20, so a key that passes cannot break the line format. The
    // unsigned type matters: where char is signed, UTF-8 bytes would be negative and count as
    // control characters.
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

using Key = std::pair<std::string, std::string>;  // UDN, type first offered

// A file that cannot be opened reads as an empty map; of two lines with the same key, the later
// wins.
std::map<Key, Offer> read_file(const std::string& path) {
    std::map<Key, Offer> kept;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return kept;
    }
    std::string line;
    std::streamsize read = 0;
    // The limit is tested between lines, so a line begun below it is still read whole.
    while (read < kMaxFile && std::getline(in, line)) {
        read += static_cast<std::streamsize>(line.size()) + 1;
        const auto tab = line.find('\t');
        // Without a first tab this is npos too, so one test below covers both. For
        // "u<TAB>v<TAB>x", tab is 1 and second is 3, giving the keys "u" and "v".
        const auto second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (second == std::string::npos) {
            continue;
        }
        Key key{line.substr(0, tab), line.substr(tab + 1, second - tab - 1)};
        if (auto offer = offer_from_text(line.substr(second + 1));
            offer && keepable(key.first) && keepable(key.second)) {
            kept[std::move(key)] = std::move(*offer);
        }
    }
    return kept;
}

// Makes every missing folder of `dir` (0700: what a user's casts did is nobody else's).
Status make_folders(const std::string& dir) {
    // Each slash ends a prefix to create, parents first: "/a/b" gives "/a", then "/a/b". Starting
    // at 1 skips the empty prefix before a leading slash.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("mkdir " + part + ": " + errno_reason(errno));
        }
    }
    return {};
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

RememberedOffers::RememberedOffers(std::string path) : path_(std::move(path)) {}

RememberedOffers RememberedOffers::in_state_folder() {
    const std::string folder = user_state_dir();
    return RememberedOffers(folder.empty() ? std::string() : folder + "/offers");
}

std::optional<Offer> RememberedOffers::find(const std::string& udn,
                                            const std::string& media_type) const {
    if (path_.empty()) {
        return std::nullopt;
    }
    std::lock_guard lk(file_mu());
    auto kept = read_file(path_);
    if (auto it = kept.find(Key{udn, media_type}); it != kept.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, Offer>> RememberedOffers::kept_for(
    const std::string& udn) const {
    std::vector<std::pair<std::string, Offer>> out;
    if (path_.empty()) {
        return out;
    }
    std::lock_guard lk(file_mu());
    // The map is sorted by UDN, then type, so the result comes out ordered by type.
    for (auto& [key, offer] : read_file(path_)) {
        if (key.first == udn) {
            out.emplace_back(key.second, offer);
        }
    }
    return out;
}

Status RememberedOffers::remember(const std::string& udn, const std::string& media_type,
                                  const Offer& offer) const {
    return store(udn, media_type, offer);
}

Status RememberedOffers::forget(const std::string& udn, const std::string& media_type) const {
    return store(udn, media_type, std::nullopt);
}

Status RememberedOffers::store(const std::string& udn, const std::string& media_type,
                               const std::optional<Offer>& offer) const {
    if (path_.empty() || !keepable(udn) || !keepable(media_type)) {
        return {};
    }
    const auto failed = [this](const std::string& why) {
        return fail_wrap("remembered offers", Error(path_ + ": " + why));
    };
    // Held from the read to the rename; otherwise two threads could load the same map and the
    // second would undo the first's change.
    std::lock_guard lk(file_mu());
    auto kept = read_file(path_);
    const Key key{udn, media_type};
    if (offer) {
        kept[key] = *offer;
    } else if (kept.erase(key) == 0) {
        // Nothing was removed, so neither folder nor file is touched.
        return {};
    }
    if (auto st = make_folders(folder_of(path_)); !st) {
        return failed(st.error().message());
    }
    std::string text;
    for (const auto& [k, o] : kept) {
        text += k.first + "\t" + k.second + "\t" + offer_text(o) + "\n";
    }
    // In the same folder as the target, since rename cannot cross filesystems.
    const std::string temp = path_ + ".new";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return failed("open " + temp + ": " + errno_reason(errno));
    }
    std::size_t done = 0;
    // A write may take only part of the text; the next one continues from there.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return failed("write " + temp + ": " + errno_reason(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can report a late write error, so the rename is then not tried and the old
    // file stays.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed("rename " + temp + ": " + errno_reason(err));
    }
    return {};
}

}  // namespace velza::cast
