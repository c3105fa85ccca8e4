// ffprobe for the length of a file: run with an argument list, its output read with a bound.

#include "utils/media_duration.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/text.h"

namespace velza::utils {

namespace {

// Ten thousand hours: past any media.
constexpr long long kLongestSeconds = 36'000'000;
constexpr auto kProbeBound = std::chrono::seconds(5);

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
    auto program = find_executable("ffprobe");
    if (!program) {
        return std::nullopt;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // "file:" keeps a name that starts with "-" or holds a colon from being read as anything
    // but a path; an HTTP URL (our own server's relay of a URL cast) is read as one.
    const bool url = path.starts_with("http://") || path.starts_with("https://");
    auto child =
        ChildProcess::spawn(*program,
                            {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1:nokey=1", url ? path : "file:" + path},
                            std::nullopt, out[1]);
    ::close(out[1]);
    if (!child) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + kProbeBound;
    char buf[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        if (n < 0 || text.size() > 4096) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!complete) {
        (void)(*child)->kill();
        (void)(*child)->wait();
        return std::nullopt;
    }
    if ((*child)->wait() != 0) {
        return std::nullopt;
    }
    return duration_from_probe(text);
}

}  // namespace velza::utils
