// Range parsing as common servers do it: a suffix "-N" is the last N bytes, an open end runs to
// the end, and a range that starts past the end selects nothing.

#include "httphandlers/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "base/text.h"

namespace velza::httphandlers {

// Both positions are inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000". The length
// must be at least 1, which holds for every range parse_range stores; with start 0 and length 0
// the unsigned last position would wrap.
std::string ByteRange::content_range(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

namespace {

// A non-negative decimal number (an optional "+" allowed, as common parsers do).
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits, so "5x" and "+-5" are refused, as is a number above INT64_MAX
    // even though it would fit in v.
    if (ec != std::errc() || p != s.data() + s.size() ||
        v > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

RangeFault parse_range(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (s.empty()) {
        return RangeFault::None;
    }
    constexpr std::string_view prefix = "bytes=";
    if (!s.starts_with(prefix)) {
        return RangeFault::Invalid;
    }
    s.remove_prefix(prefix.size());
    // Parts are counted before any is parsed, so a header over the limit ends in None even when
    // some of its parts are malformed. Blank parts do not count: "0-1,,5-6" has two.
    std::size_t parts = 0;
    for (std::string_view rest = s; !rest.empty();) {
        const auto comma = rest.find(',');
        parts += trim(rest.substr(0, comma), kHttpWhiteSpace).empty() ? 0 : 1;
        if (parts > kMaxRanges) {
            return RangeFault::None;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    bool no_overlap = false;
    while (true) {
        const auto comma = s.find(',');
        std::string_view ra = trim(s.substr(0, comma), kHttpWhiteSpace);
        // Blank parts are skipped, so "bytes=" alone yields None with no ranges.
        if (!ra.empty()) {
            const auto dash = ra.find('-');
            if (dash == std::string_view::npos) {
                return RangeFault::Invalid;
            }
            const std::string_view first = trim(ra.substr(0, dash), kHttpWhiteSpace);
            const std::string_view last = trim(ra.substr(dash + 1), kHttpWhiteSpace);
            ByteRange r;
            if (first.empty()) {
                // A suffix: the last N bytes.
                if (last.empty() || last[0] == '-') {
                    return RangeFault::Invalid;
                }
                auto n = parse_number(last);
                if (!n) {
                    return RangeFault::Invalid;
                }
                // A suffix longer than the content means all of it: "-500" of 200 bytes gives
                // start 0, length 200.
                const std::uint64_t len = std::min(*n, size);
                if (len == 0) {
                    // The last zero bytes select nothing at all.
                    no_overlap = true;
                } else {
                    r.start = size - len;
                    r.length = len;
                    out.push_back(r);
                }
            } else {
                auto a = parse_number(first);
                if (!a) {
                    return RangeFault::Invalid;
                }
                // Empty content always ends here, which keeps size - 1 below from wrapping. The
                // last position is not looked at: "900-x" of 500 bytes is dropped, not Invalid.
                if (*a >= size) {
                    no_overlap = true;
                } else {
                    r.start = *a;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto b = parse_number(last);
                        // Ranges stored from earlier parts stay in out on this return, so the
                        // result has to be checked before out is used.
                        if (!b || r.start > *b) {
                            return RangeFault::Invalid;
                        }
                        // "100-999" of 500 bytes ends at 499, which gives length 400.
                        const std::uint64_t end = std::min(*b, size - 1);
                        r.length = end - r.start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        s.remove_prefix(comma + 1);
    }
    // One usable range is enough: "0-1,900-950" of 500 bytes keeps the first and reports None.
    if (no_overlap && out.empty()) {
        return RangeFault::NoOverlap;
    }
    return RangeFault::None;
}

std::string random_boundary() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    // The generator is shared by all callers and each draw changes its state, so the lock is held
    // while drawing.
    std::lock_guard lk(mu);
    static constexpr char hex[] = "0123456789abcdef";
    std::string b;
    for (int i = 0; i < 30; ++i) {
        // Each draw keeps its low byte, written as two digits: 0xa7 becomes "a7".
        const auto v = static_cast<unsigned>(gen() & 0xff);
        b.push_back(hex[v >> 4]);
        b.push_back(hex[v & 15]);
    }
    return b;
}

}  // namespace velza::httphandlers
