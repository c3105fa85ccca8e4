// HTTP dates, written and read in the C locale's names whatever the user's locale.

#include "httphandlers/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace velza::httphandlers {

namespace {

using Clock = std::chrono::system_clock;

// Sunday comes first because tm_wday counts from Sunday as 0; kMonths likewise follows tm_mon,
// with January as 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The epoch itself counts as "no time known", just like an empty value, and the conditional checks
// then skip or refuse their date comparison.
bool is_zero_time(const ModTime& t) {
    return !t || t->time_since_epoch().count() == 0;
}

std::int64_t unix_seconds(Clock::time_point t) {
    // floor rounds down before 1970 too: half a second before the epoch is -1, where a plain cast
    // would give 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string http_date(Clock::time_point t) {
    // Every answer carries one or two dates (Date, Last-Modified) and they rarely change from one
    // answer to the next. gmtime_r takes a lock that all threads share, so each thread keeps the
    // last two it wrote.
    struct Written {
        std::int64_t secs = 0;
        std::string text;
    };
    thread_local std::array<Written, 2> memo;
    thread_local std::size_t next = 0;
    const std::int64_t whole = unix_seconds(t);
    for (const auto& m : memo) {
        // An empty text marks a slot not yet used. The seconds alone cannot tell, since 0 is also
        // a real time.
        if (!m.text.empty() && m.secs == whole) {
            return m.text;
        }
    }
    const std::time_t secs = static_cast<std::time_t>(whole);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    // The names come from the tables because strftime would write them in the user's locale.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    memo[next] = Written{whole, buf};
    // The two slots are filled in turn, so a new date replaces the one written longer ago.
    next = (next + 1) % memo.size();
    return buf;
}

namespace {

// Reads exactly n digits (or, with space_pad, a blank and n-1 digits).
bool take_num(std::string_view& s, int n, int& out, bool space_pad = false) {
    // On failure neither `s` nor `out` changes, because both are written only after every digit
    // has been read.
    if (s.size() < static_cast<std::size_t>(n)) {
        return false;
    }
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[static_cast<std::size_t>(i)];
        // The blank adds nothing to the value, so " 6" reads as 6.
        if (space_pad && i == 0 && c == ' ') {
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    s.remove_prefix(static_cast<std::size_t>(n));
    return true;
}

// Consumes the text only when it matches, exactly and with case, so calls can be chained with &&
// to walk through a date.
bool take(std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit)) {
        return false;
    }
    s.remove_prefix(lit.size());
    return true;
}

bool take_month(std::string_view& s, int& mon) {
    for (int i = 0; i < 12; ++i) {
        if (take(s, kMonths[static_cast<std::size_t>(i)])) {
            // Months count from 0, as tm_mon does: "Nov" gives 10.
            mon = i;
            return true;
        }
    }
    return false;
}

// The name must be a known one but is not compared with the date that follows.
bool take_day_name(std::string_view& s, bool long_names) {
    for (std::size_t i = 0; i < 7; ++i) {
        if (take(s, long_names ? kLongDays[i] : kDays[i])) {
            return true;
        }
    }
    return false;
}

// Takes two digits per field, so 99 still passes here; to_time checks the ranges.
bool take_clock(std::string_view& s, std::tm& tm) {
    return take_num(s, 2, tm.tm_hour) && take(s, ":") && take_num(s, 2, tm.tm_min) &&
           take(s, ":") && take_num(s, 2, tm.tm_sec);
}

// Takes `tm` by value because timegm may rewrite its fields. The month comes from take_month and
// is 0 to 11, so it can index the table.
std::optional<Clock::time_point> to_time(std::tm tm) {
    static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Checked before the conversion because timegm does not refuse such values but carries them
    // over: 32 January would become 1 February.
    if (tm.tm_mday < 1 || tm.tm_mday > mdays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, while mktime would apply the local time zone.
    const std::time_t t = ::timegm(&tm);
    // The clock spans about 292 years either side of 1970; a date beyond that (a client may send
    // the year 1011) reads as no date rather than overflowing the conversion.
    constexpr auto span =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    // `span` is cut to whole seconds, and one more second is left spare at each end.
    if (t > span - 1 || t < -(span - 1)) {
        return std::nullopt;
    }
    return Clock::from_time_t(t);
}

}  // namespace

// Tries three layouts in turn, each on its own copy of the input, because a failed attempt may
// already have consumed part of it. A layout that fits decides the result, even when to_time then
// finds the date out of range.
std::optional<Clock::time_point> parse_http_date(std::string_view in) {
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        if (take_day_name(s, false) && take(s, ", ") && take_num(s, 2, tm.tm_mday) &&
            take(s, " ") && take_month(s, tm.tm_mon) && take(s, " ") && take_num(s, 4, year) &&
            take(s, " ") && take_clock(s, tm) && take(s, " GMT") && s.empty()) {
            // tm_year counts from 1900, so 1994 is stored as 94.
            tm.tm_year = year - 1900;
            return to_time(tm);
        }
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        if (take_day_name(s, true) && take(s, ", ") && take_num(s, 2, tm.tm_mday) && take(s, "-") &&
            take_month(s, tm.tm_mon) && take(s, "-") && take_num(s, 2, year) && take(s, " ") &&
            take_clock(s, tm) && take(s, " ")) {
            // all_of is true for an empty range, so emptiness is tested separately. The zone
            // letters are not interpreted; the time is read as UTC.
            const bool zone_ok = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c));
            });
            if (zone_ok) {
                // Two-digit years below 69 belong to the 2000s: 22 becomes 2022 and is stored as
                // 122, while 94 becomes 1994 and is stored as 94.
                tm.tm_year = (year < 69 ? year + 2000 : year + 1900) - 1900;
                return to_time(tm);
            }
        }
    }
    {
        // Sun Nov  6 08:49:37 1994
        std::string_view s = in;
        std::tm tm{};
        int year = 0;
        // The day may be padded with a blank here, hence the last argument of take_num. This
        // layout has no zone and is read as UTC as well.
        if (take_day_name(s, false) && take(s, " ") && take_month(s, tm.tm_mon) && take(s, " ") &&
            take_num(s, 2, tm.tm_mday, true) && take(s, " ") && take_clock(s, tm) && take(s, " ") &&
            take_num(s, 4, year) && s.empty()) {
            tm.tm_year = year - 1900;
            return to_time(tm);
        }
    }
    return std::nullopt;
}

}  // namespace velza::httphandlers
