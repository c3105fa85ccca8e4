// The precondition checks, each answering None (no such header), True or False.

#include "httphandlers/conditional_requests.h"

#include <string_view>
#include <utility>

#include "base/text.h"

namespace velza::httphandlers {

namespace {

// An entity tag at the start of s, and what follows it; empty when there is none.
std::pair<std::string_view, std::string_view> scan_etag(std::string_view s) {
    // Both returned views point into the caller's text. The tag keeps its "W/" prefix and its
    // quotes, and the rest begins right after the closing quote.
    s = trim(s, kHttpWhiteSpace);
    std::size_t start = 0;
    if (s.starts_with("W/")) {
        start = 2;
    }
    // At least two characters must remain for the opening and closing quote, which also keeps
    // s[start] in bounds. The empty tag "" in quotes is accepted.
    if (s.size() - start < 2 || s[start] != '"') {
        return {};
    }
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // These are the characters allowed between the quotes; a blank or control character means
        // there is no tag. The unsigned cast is needed for bytes from 0x80 up to compare
        // correctly.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) {
            continue;
        }
        if (c == '"') {
            return {s.substr(0, i + 1), s.substr(i + 1)};
        }
        return {};
    }
    return {};
}

// None is kept apart from False because check_preconditions moves on to the date header only when
// the tag header is absent.
enum class Cond { None, True, False };

// We never send an entity tag, so only "*" can match one.
Cond check_if_match(const Request& r) {
    auto h = r.header("If-Match");
    if (!h || h->empty()) {
        return Cond::None;
    }
    std::string_view im = *h;
    for (;;) {
        im = trim(im, kHttpWhiteSpace);
        if (im.empty()) {
            break;
        }
        if (im[0] == ',') {
            im.remove_prefix(1);
            continue;
        }
        if (im[0] == '*') {
            return Cond::True;
        }
        auto [tag, rest] = scan_etag(im);
        if (tag.empty()) {
            // A malformed item ends the scan. Tags read before it matched nothing, so the answer
            // is False either way.
            break;
        }
        im = rest;
    }
    return Cond::False;
}

// An unknown modification time or an unreadable date switches the check off. Both sides are cut to
// whole seconds because an HTTP date has no fractions: content modified at 10:00:00.7 still counts
// as unmodified since 10:00:00.
Cond check_if_unmodified_since(const Request& r, const ModTime& mod) {
    auto h = r.header("If-Unmodified-Since");
    if (!h || h->empty() || is_zero_time(mod)) {
        return Cond::None;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::None;
    }
    return unix_seconds(*mod) <= unix_seconds(*t) ? Cond::True : Cond::False;
}

// The sense is reversed from If-Match: False means something matched. Listed tags are only stepped
// over to look for a "*", so without one the answer is True and the content is served.
Cond check_if_none_match(const Request& r) {
    auto h = r.header("If-None-Match");
    if (!h || h->empty()) {
        return Cond::None;
    }
    std::string_view buf = *h;
    for (;;) {
        buf = trim(buf, kHttpWhiteSpace);
        if (buf.empty()) {
            break;
        }
        if (buf[0] == ',') {
            buf.remove_prefix(1);
            continue;
        }
        if (buf[0] == '*') {
            return Cond::False;
        }
        auto [tag, rest] = scan_etag(buf);
        if (tag.empty()) {
            break;
        }
        buf = rest;
    }
    return Cond::True;
}

// False means not modified, which leads to a 304, so the check applies to GET and HEAD alone.
Cond check_if_modified_since(const Request& r, const ModTime& mod) {
    if (r.method != "GET" && r.method != "HEAD") {
        return Cond::None;
    }
    auto h = r.header("If-Modified-Since");
    if (!h || h->empty() || is_zero_time(mod)) {
        return Cond::None;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::None;
    }
    return unix_seconds(*mod) <= unix_seconds(*t) ? Cond::False : Cond::True;
}

// Unlike the other date checks, doubt gives False here, not None: the Range is then ignored and
// the whole content sent, so a client does not join a slice to a different version.
Cond check_if_range(const Request& r, const ModTime& mod) {
    if (r.method != "GET" && r.method != "HEAD") {
        return Cond::None;
    }
    auto h = r.header("If-Range");
    if (!h || h->empty()) {
        return Cond::None;
    }
    auto [tag, rest] = scan_etag(*h);
    if (!tag.empty()) {
        return Cond::False;  // no entity tag of ours can match
    }
    if (is_zero_time(mod)) {
        return Cond::False;
    }
    auto t = parse_http_date(*h);
    if (!t) {
        return Cond::False;
    }
    // Needs the same second exactly; a later date in the header is no match, though
    // If-Modified-Since would accept it.
    return unix_seconds(*t) == unix_seconds(*mod) ? Cond::True : Cond::False;
}

// A 304 has no body, so headers describing one that were set earlier are taken out again.
void write_not_modified(Response& w) {
    w.del("Content-Type");
    w.del("Content-Length");
    w.del("Content-Encoding");
    w.status = 304;
    w.body_none();
}

// True when the answer is complete; `range` is the Range header still to be honoured.
}  // namespace

// Each date header counts only when its tag header is absent: If-Match overrides
// If-Unmodified-Since, and If-None-Match overrides If-Modified-Since. `range` is written only when
// the result is false.
bool check_preconditions(const Request& r, Response& w, const ModTime& mod, std::string& range) {
    Cond ch = check_if_match(r);
    if (ch == Cond::None) {
        ch = check_if_unmodified_since(r, mod);
    }
    if (ch == Cond::False) {
        w.status = 412;
        return true;
    }
    switch (check_if_none_match(r)) {
        case Cond::False:
            if (r.method == "GET" || r.method == "HEAD") {
                write_not_modified(w);
            } else {
                // For other methods a matching If-None-Match is a failed precondition, since 304
                // only makes sense for a read.
                w.status = 412;
            }
            return true;
        case Cond::None:
            if (check_if_modified_since(r, mod) == Cond::False) {
                write_not_modified(w);
                return true;
            }
            break;
        case Cond::True:
            break;
    }
    range = r.header("Range").value_or("");
    // If-Range matters only when there is a Range to drop; with `range` empty the content goes out
    // whole.
    if (!range.empty() && check_if_range(r, mod) == Cond::False) {
        range.clear();
    }
    return false;
}

}  // namespace velza::httphandlers
