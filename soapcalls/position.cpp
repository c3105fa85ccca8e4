// Time values, the position and transport-actions answers, and the seek target rules.

#include "soapcalls/position.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/text.h"
#include "base/xml.h"
#include "soapcalls/soap_call.h"

namespace velza::soapcalls {

namespace {

// Compares against the ASCII range directly; std::isdigit is undefined for a negative char, which
// bytes of outside input can be.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads between `least` and `most` digits from the front of s into n.
bool take_number(std::string_view& s, std::size_t least, std::size_t most, long long& n) {
    std::size_t len = 0;
    n = 0;
    while (len < s.size() && is_digit(s[len])) {
        // A run longer than `most` is refused, not split: with most = 2, "123" fails instead of
        // giving 12 and leaving "3" behind. On failure s keeps its digits, but n may already hold
        // a partial value.
        if (len == most) {
            return false;
        }
        // Saturates instead of overflowing: a number this long is refused by the callers'
        // range checks anyway, and a fraction's digits are never used.
        constexpr long long kMost = std::numeric_limits<long long>::max();
        const int digit = s[len] - '0';
        // The bound is tested by division, so n * 10 + digit is formed only when it fits. With n =
        // 922337203685477580, digit 7 gives exactly kMost, while digit 8 saturates; once
        // saturated, n stays at kMost.
        n = n > (kMost - digit) / 10 ? kMost : n * 10 + digit;
        ++len;
    }
    if (len < least) {
        return false;
    }
    s.remove_prefix(len);
    return true;
}

bool take_char(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) {
        return false;
    }
    s.remove_prefix(1);
    return true;
}

// A fraction after the seconds: ".F+" or ".F0/F1"; only checked, never used.
bool take_fraction(std::string_view& s) {
    // No dot means no fraction, which is fine; other leftover text is caught by the caller's
    // s.empty() check.
    if (!take_char(s, '.')) {
        return true;
    }
    long long ignored = 0;
    // Twenty digits at most: a fraction longer than that is not a clock's.
    if (!take_number(s, 1, 20, ignored)) {
        return false;
    }
    if (take_char(s, '/')) {
        return take_number(s, 1, 20, ignored);
    }
    return true;
}

std::string child_text(const pugi::xml_node& parent, std::string_view name) {
    return element_text(child_local(parent, name));
}

}  // namespace

// Each take_ call eats its part from the front of s, so their order is the grammar, and the first
// mismatch ends the chain. "1:02:03.5" gives 1, 2 and 3, hence 3723 s. A sign fails because
// take_number wants a digit first.
std::optional<std::chrono::seconds> parse_media_time(std::string_view text) {
    std::string_view s = trim(text, kLineWhiteSpace);
    long long h = 0, m = 0, sec = 0;
    // Eight hour digits are more than kLongestMediaTime needs and cannot overflow.
    if (!take_number(s, 1, 8, h) || !take_char(s, ':') || !take_number(s, 1, 2, m) ||
        !take_char(s, ':') || !take_number(s, 1, 2, sec) || !take_fraction(s) || !s.empty()) {
        return std::nullopt;
    }
    // Two digits can reach 99, so "0:75:00" gets this far; it is refused, not carried over into
    // 1:15:00.
    if (m >= 60 || sec >= 60) {
        return std::nullopt;
    }
    std::chrono::seconds t(h * 3600 + m * 60 + sec);
    // 0:00:00 is what renderers answer when they do not keep the time at all.
    if (t <= std::chrono::seconds::zero() || t > kLongestMediaTime) {
        return std::nullopt;
    }
    return t;
}

std::string format_media_time(std::chrono::seconds t) {
    long long total = std::max<long long>(0, t.count());
    char buf[32];
    // 3725 s gives 1, then 62 % 60 = 2, then 5: "1:02:05". Even the largest long long needs only
    // 16 hour digits, so the text fits buf.
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return buf;
}

namespace {

// The response element of a query's answer, as every query call reads it: an answer that does not
// decode, a fault, or an answer without the response are errors under the call's name.
struct QueryAnswer {
    XmlDoc doc;  // holds what response points into
    pugi::xml_node response;
};

Result<QueryAnswer> query_answer(std::string_view body, const std::string& op,
                                 const std::string& response) {
    auto doc = parse_xml_root(body, "Envelope");
    if (!doc) {
        return fail_wrap(op + " XML Decode error", doc.error());
    }
    if (auto fault = soap_fault_text(body)) {
        return fail_wrap(op + " fault", Error(*fault));
    }
    auto node = child_path(doc->root(), {"Body", response});
    if (!node) {
        return fail(op + " answer without " + response);
    }
    return QueryAnswer{.doc = std::move(*doc), .response = node};
}

}  // namespace

Result<PositionInfo> parse_position_answer(std::string_view body) {
    auto answer = query_answer(body, "GetPositionInfoSoapCall", "GetPositionInfoResponse");
    if (!answer) {
        return fail(answer.error());
    }
    PositionInfo info;
    info.rel_time = parse_media_time(child_text(answer->response, "RelTime"));
    info.track_duration = parse_media_time(child_text(answer->response, "TrackDuration"));
    info.track_uri = std::string(trim(child_text(answer->response, "TrackURI"), kLineWhiteSpace));
    return info;
}

Result<std::string> parse_transport_actions_answer(std::string_view body) {
    auto answer = query_answer(body, "GetCurrentTransportActionsSoapCall",
                               "GetCurrentTransportActionsResponse");
    if (!answer) {
        return fail(answer.error());
    }
    return child_text(answer->response, "Actions");
}

Result<std::string> parse_transport_info_answer(std::string_view body) {
    auto answer = query_answer(body, "GetTransportInfoSoapCall", "GetTransportInfoResponse");
    if (!answer) {
        return fail(answer.error());
    }
    return child_text(answer->response, "CurrentTransportState");
}

bool is_no_answer(const Error& err) {
    return err.text().ends_with(" Do POST error");
}

bool actions_allow_seek(std::string_view actions) {
    while (!actions.empty()) {
        std::size_t comma = actions.find(',');
        std::string_view name = trim(actions.substr(0, comma), kLineWhiteSpace);
        // The length is compared first because std::equal takes its count from name alone and
        // would read past "seek" for a longer one.
        if (name.size() == 4 && std::equal(name.begin(), name.end(), "seek", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
            })) {
            return true;
        }
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (comma == std::string_view::npos) {
            break;
        }
        actions.remove_prefix(comma + 1);
    }
    return false;
}

std::chrono::seconds seek_target(std::chrono::seconds now, std::chrono::seconds delta,
                                 std::optional<std::chrono::seconds> duration) {
    std::chrono::seconds t = now + delta;
    if (t < std::chrono::seconds::zero()) {
        t = std::chrono::seconds::zero();
    }
    // With a duration of 3600 s, 3590 + 30 lands on 3600; with none known, 3620 stands.
    if (duration && t > *duration) {
        t = *duration;
    }
    return t;
}

}  // namespace velza::soapcalls
