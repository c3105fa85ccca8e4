// The position row's text.

#include "internal/interactive/position_line.h"

#include <algorithm>

#include "cast/media_time.h"

namespace velza::interactive {

std::string position_line(std::optional<std::chrono::seconds> elapsed,
                          std::optional<std::chrono::seconds> total, int width) {
    using std::chrono::seconds;
    if (!elapsed && !total) {
        return "";
    }
    seconds at = elapsed.value_or(seconds::zero());
    std::string times = cast::format_media_time(at);
    if (!total) {
        return times;
    }
    times += " / " + cast::format_media_time(*total);
    int room = width - 4 - static_cast<int>(times.size()) - 1;
    if (room < kNarrowestBar || *total <= seconds::zero()) {
        return times;
    }
    int cells = room - 2;
    long long done = std::clamp<long long>(at.count(), 0, total->count());
    // 64-bit arithmetic: a total of thousands of hours times a wide terminal stays far from
    // overflowing.
    int filled = static_cast<int>(done * cells / total->count());
    return times + " [" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
}

}  // namespace velza::interactive
