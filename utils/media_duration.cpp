// ffprobe for the length of a file, run through the bounded runner of the media probe.

#include "utils/media_duration.h"

#include "base/text.h"
#include "utils/media_probe.h"

namespace velza::utils {

namespace {

// Ten thousand hours: past any media.
constexpr long long kLongestSeconds = 36'000'000;

}  // namespace

std::optional<std::chrono::seconds> duration_from_probe(const std::string& text) {
    std::string_view s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.remove_suffix(1);
    }
    // Digits, then an optional fraction; "N/A" and anything else is no length.
    std::size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    if (dot != std::string_view::npos) {
        std::string_view frac = s.substr(dot + 1);
        if (frac.empty() || frac.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    const auto n = whole_number<long long>(whole);
    if (!n || *n <= 0 || *n > kLongestSeconds) {
        return std::nullopt;
    }
    return std::chrono::seconds(*n);
}

std::optional<std::chrono::seconds> media_duration(const std::string& path) {
    // "file:" keeps a name that starts with "-" or holds a colon from being read as anything
    // but a path; an HTTP URL (our own server's relay of a URL cast) is read as one.
    const bool url = path.starts_with("http://") || path.starts_with("https://");
    auto run = run_bounded("ffprobe",
                           {"-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", url ? path : "file:" + path},
                           std::chrono::duration_cast<std::chrono::milliseconds>(kProbeBound));
    if (!run || run->timed_out || run->status != 0) {
        return std::nullopt;
    }
    return duration_from_probe(run->out);
}

}  // namespace velza::utils
