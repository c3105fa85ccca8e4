// URL parsing, serialisation and escaping. The rules are those of RFC 3986 as the widespread
// standard-library parsers apply them, because renderers and users hand us URLs that those
// parsers accept, and the canonical text we send must be the one they would send.

#include "base/url.h"

#include <algorithm>

#include "base/quote.h"
#include "base/text.h"

namespace velza {

namespace {

// The part of a URL that a text belongs to. It decides which bytes escape() writes as %XX, which
// escapes unescape() accepts, and whether '+' stands for a space (QueryComponent only).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ishex(char c) {
    return hex_value(c) >= 0;
}

// Turns the -1 of a non-digit into 0, so that the shifts in unescape() work on a value from 0 to
// 15.
int unhex(char c) {
    return std::max(0, hex_value(c));
}

// True when c must be written as %XX in this part. Letters, digits and "-_.~" stay plain in every
// mode; whatever no case below lets through is escaped, which takes in '%', the space and all
// non-ASCII bytes.
bool should_escape(unsigned char c, Mode mode) {
    if (is_alnum(c)) {
        return false;
    }
    // A host keeps its port colon and the brackets of an IPv6 literal plain. Characters not listed
    // here, such as '/', '?' and '@', fall through to the general rules and end up escaped.
    if (mode == Mode::Host || mode == Mode::Zone) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            // A reserved character is escaped only where it would be read as a separator: '?'
            // would end a path, '/' would split a segment, ':' would part the name from the
            // password, and '@' would end the user information.
            switch (mode) {
                case Mode::Path:
                    return c == '?';
                case Mode::PathSegment:
                    return c == '/' || c == ';' || c == ',' || c == '?';
                case Mode::UserPassword:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::QueryComponent:
                    return true;
                case Mode::Fragment:
                    return false;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    if (mode == Mode::Fragment) {
        switch (c) {
            case '!':
            case '(':
            case ')':
            case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Works on decoded text: a '%' in the input becomes "%25", so escaping twice changes the result.
// "a b" gives "a+b" as a query component and "a%20b" in the other modes.
std::string escape(std::string_view s, Mode mode) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (should_escape(c, mode)) {
            if (c == ' ' && mode == Mode::QueryComponent) {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        } else {
            out += ch;
        }
    }
    return out;
}

Error escape_error(std::string_view s) {
    return Error("invalid URL escape " + quote(s));
}

// Decodes in two passes. The first checks the whole text and yields the errors; the second may
// then read the two digits after a '%' without testing again, and no half-decoded text is
// returned.
Result<std::string> unescape(std::string_view s, Mode mode) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "%4" i + 2 equals the size and the escape
            // is refused. substr(i, 3) shortens itself at the end, so the error can show the
            // fragment.
            if (i + 2 >= s.size() || !ishex(s[i + 1]) || !ishex(s[i + 2])) {
                return fail(escape_error(s.substr(i, 3)));
            }
            // In a host only non-ASCII bytes may be escaped, except "%25" that introduces the
            // zone of an IPv6 literal.
            if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
                return fail(escape_error(s.substr(i, 3)));
            }
            // The ASCII bytes a zone may escape are those a host could hold plain, plus the space
            // and '%' itself: "%20" passes, "%2F" is refused.
            if (mode == Mode::Zone) {
                const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may carry any byte escaped (RFC 6874), non-ASCII ones included: the
                // canonical text escapes them so, and must read back.
                if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
                    should_escape(v, Mode::Host)) {
                    return fail(escape_error(s.substr(i, 3)));
                }
            }
            i += 3;
        } else {
            // Plain non-ASCII bytes pass in a host name; an ASCII one that escape() would have to
            // escape, such as a space, is an error.
            if ((mode == Mode::Host || mode == Mode::Zone) &&
                static_cast<unsigned char>(c) < 0x80 &&
                should_escape(static_cast<unsigned char>(c), mode)) {
                return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
            }
            ++i;
        }
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && mode == Mode::QueryComponent) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Tells whether stored raw text may be sent as it stands. '%' passes without a look at its digits,
// because escaped_path() and str() decode the text afterwards and compare. A space, a quotation
// mark or a non-ASCII byte fails, and the caller then escapes the decoded text afresh.
bool valid_encoded(std::string_view s, Mode mode) {
    for (const char ch : s) {
        switch (ch) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '%':
                break;
            default:
                if (should_escape(static_cast<unsigned char>(ch), mode)) {
                    return false;
                }
        }
    }
    return true;
}

// Accepts no port, ":" alone, or ":" and digits. The size of the number is not tested, so ":99999"
// passes and a caller that needs a usable port checks the range itself.
bool valid_optional_port(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    if (port[0] != ':') {
        return false;
    }
    for (const char c : port.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Looks at the text before decoding. '%' passes since unescape() checks the escapes next, and '@'
// passes because parse_authority() splits at the last one, which can leave earlier ones in here.
bool valid_userinfo(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c)) {
            continue;
        }
        switch (c) {
            case '-':
            case '.':
            case '_':
            case ':':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case '%':
            case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// Splits off a leading scheme. Returns false with an error text when the scheme is malformed.
Status get_scheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                break;
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return fail("missing protocol scheme");
            }
            scheme = std::string(raw.substr(0, i));
            rest = raw.substr(i + 1);
            return {};
        }
        break;
    }
    scheme.clear();
    rest = raw;
    return {};
}

// Returns the host decoded, with its brackets and port still in place; Url::hostname() and
// Url::port() take them apart later. A bracketed host is treated apart because its colons are not
// port separators and because it may carry a zone.
Result<std::string> parse_host(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        const auto i = host.rfind(']');
        if (i == std::string_view::npos) {
            return fail("missing ']' in host");
        }
        const auto colon_port = host.substr(i + 1);
        if (!valid_optional_port(colon_port)) {
            return fail("invalid port " + quote(colon_port) + " after host");
        }
        // The three pieces are decoded under different rules, as only the zone may hold escaped
        // ASCII. "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80" and is
        // returned as "[fe80::1%eth0]:80".
        const auto zone = host.substr(0, i).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Mode::Host);
            if (!h1) {
                return h1;
            }
            auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
            if (!h2) {
                return h2;
            }
            auto h3 = unescape(host.substr(i), Mode::Host);
            if (!h3) {
                return h3;
            }
            return *h1 + *h2 + *h3;
        }
        // RFC 6874 writes the zone as "%25zone"; people and programs often write it bare
        // ("[fe80::1%eth0]"), and where the "%" cannot start an escape it is read as the zone.
        const auto bare = host.substr(0, i).find('%');
        // Two hex digits before the bracket make the '%' an escape. "%eth0" is a zone because 't'
        // is no hex digit, and "%1]" because only one digit is left; "%ab" is read as an escape by
        // the decoding at the end.
        if (bare != std::string_view::npos &&
            !(bare + 2 < i && ishex(host[bare + 1]) && ishex(host[bare + 2]))) {
            auto h1 = unescape(host.substr(0, bare), Mode::Host);
            if (!h1) {
                return h1;
            }
            // The bare '%' is left out of the decoding, where it would be an error, and put back
            // in the result, so both spellings of a zone give the same host.
            auto h2 = unescape(host.substr(bare + 1, i - bare - 1), Mode::Zone);
            if (!h2) {
                return h2;
            }
            auto h3 = unescape(host.substr(i), Mode::Host);
            if (!h3) {
                return h3;
            }
            return *h1 + "%" + *h2 + *h3;
        }
    } else if (const auto i = host.rfind(':'); i != std::string_view::npos) {
        // Without brackets, whatever follows the last colon has to be a port: "host:80" passes,
        // "host:http" is refused.
        const auto colon_port = host.substr(i);
        if (!valid_optional_port(colon_port)) {
            return fail("invalid port " + quote(colon_port) + " after host");
        }
    }
    return unescape(host, Mode::Host);
}

Status parse_authority(std::string_view authority, Url& u) {
    // The last '@' ends the user information, so "a@b@host" has the host "host" and the user
    // "a@b". The host is parsed first, and its error is the one reported when both parts are bad.
    const auto at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) {
        return fail(host.error());
    }
    u.host = *host;
    if (at == std::string_view::npos) {
        return {};
    }
    const auto userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo)) {
        return fail("net/url: invalid userinfo");
    }
    UserInfo ui;
    // The first colon parts name from password, before decoding, so "me:a:b" has the password
    // "a:b" and an escaped "%3A" stays in the name. Without a colon, substr takes the whole text
    // as the name.
    const auto colon = userinfo.find(':');
    auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
    if (!name) {
        return fail(name.error());
    }
    ui.username = *name;
    if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
        if (!pass) {
            return fail(pass.error());
        }
        ui.password = *pass;
        // Keeps "me:" (an empty password) apart from "me" (none), so that str() can write the
        // colon back.
        ui.has_password = true;
    }
    u.user = ui;
    return {};
}

Status set_path(Url& u, std::string_view p) {
    auto path = unescape(p, Mode::Path);
    if (!path) {
        return fail(path.error());
    }
    u.path = *path;
    // raw_path is kept only when escaping the decoded path would not give the input again.
    // "/a%20b" needs none; "/a%2Fb" decodes to "/a/b", which would be written with a plain slash,
    // so its original spelling is stored.
    u.raw_path = escape(u.path, Mode::Path) == p ? "" : std::string(p);
    return {};
}

Status set_fragment(Url& u, std::string_view f) {
    auto frag = unescape(f, Mode::Fragment);
    if (!frag) {
        return fail(frag.error());
    }
    u.fragment = *frag;
    // As for the path: raw_fragment is filled only for a spelling that escape() would not
    // reproduce.
    u.raw_fragment = escape(u.fragment, Mode::Fragment) == f ? "" : std::string(f);
    return {};
}

// Cuts the text from the outside in: scheme, query, authority, then path. With via_request the
// text must be an absolute path or start with a scheme; without it, relative references pass too.
// A '#' has no meaning here, as parse_url() has already cut the fragment off.
Result<Url> parse(std::string_view raw, bool via_request) {
    // Tested ahead of everything else because raw_query is stored undecoded: a plain line end
    // would otherwise be written out again by request_uri(). Escaped ones such as "%0A" pass.
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
            return fail("net/url: invalid control character in URL");
        }
    }
    if (raw.empty() && via_request) {
        return fail("empty url");
    }
    Url u;
    // The target of a request to the server as a whole, as in "OPTIONS *"; it is not a path and
    // skips the checks below.
    if (raw == "*") {
        u.path = "*";
        return u;
    }
    std::string_view rest;
    if (auto st = get_scheme(raw, u.scheme, rest); !st) {
        return fail(st.error());
    }
    // Schemes compare without case, so "HTTP" is stored as "http". The host keeps the case it came
    // in.
    for (char& c : u.scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // A single '?' at the very end is an empty query, which raw_query cannot tell from none;
    // force_query remembers it. "a?b?" goes to the other branch and has the query "b?".
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.force_query = true;
        rest.remove_suffix(1);
    } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
        u.raw_query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with('/')) {
        if (!u.scheme.empty()) {
            // Rootless paths after a scheme are opaque (mailto:x, urn:...).
            u.opaque = std::string(rest);
            return u;
        }
        if (via_request) {
            return fail("invalid URI for request");
        }
        // A colon in the first segment of a relative reference would read as a scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return fail("first path segment in URL cannot contain colon");
        }
    }
    // "//" opens an authority after a scheme or, in a reference, at the start. A request's "//a/b"
    // without a scheme stays a path, and so does a reference that starts with "///".
    if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) &&
        rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const auto i = authority.find('/'); i != std::string_view::npos) {
            rest = authority.substr(i);
            authority = authority.substr(0, i);
        }
        if (auto st = parse_authority(authority, u); !st) {
            return fail(st.error());
        }
    } else if (!u.scheme.empty() && rest.starts_with('/')) {
        u.omit_host = true;
    }
    if (auto st = set_path(u, rest); !st) {
        return fail(st.error());
    }
    return u;
}

Error url_error(std::string_view input, const Error& cause) {
    return Error("parse " + quote(input) + ": " + cause.message());
}

}  // namespace

Result<Url> parse_url(std::string_view raw) {
    // The fragment is cut off before the query is looked for, so a '?' after the '#' belongs to
    // the fragment.
    const auto hash = raw.find('#');
    const std::string_view before = raw.substr(0, hash);
    auto u = parse(before, false);
    if (!u) {
        return fail(url_error(before, u.error()));
    }
    // A '#' with nothing after it is dropped: "a#" parses to the same Url as "a".
    if (hash == std::string_view::npos || hash + 1 == raw.size()) {
        return u;
    }
    if (auto st = set_fragment(*u, raw.substr(hash + 1)); !st) {
        return fail(url_error(raw, st.error()));
    }
    return u;
}

// No fragment is split off: a '#' stays part of the path or query it stands in.
Result<Url> parse_request_uri(std::string_view raw) {
    auto u = parse(raw, true);
    if (!u) {
        return fail(url_error(raw, u.error()));
    }
    return u;
}

std::string Url::escaped_path() const {
    // The stored spelling counts only while it still decodes to path. Code that changes path and
    // leaves raw_path alone therefore gets the new path escaped, not the old text.
    if (!raw_path.empty() && valid_encoded(raw_path, Mode::Path)) {
        auto p = unescape(raw_path, Mode::Path);
        if (p && *p == path) {
            return raw_path;
        }
    }
    // escape() would turn the asterisk into "%2A", which is no longer the whole-server target.
    if (path == "*") {
        return "*";
    }
    return escape(path, Mode::Path);
}

std::string Url::str() const {
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (!opaque.empty()) {
        out += opaque;
    } else {
        bool authority = false;
        if (!scheme.empty() || !host.empty() || user) {
            if (!(omit_host && host.empty() && !user)) {
                if (!host.empty() || !path.empty() || user) {
                    out += "//";
                    authority = true;
                }
                if (user) {
                    out += escape(user->username, Mode::UserPassword);
                    if (user->has_password) {
                        out += ':';
                        out += escape(user->password, Mode::UserPassword);
                    }
                    out += '@';
                }
                if (!host.empty()) {
                    // The '%' of a zone is escaped here: "[fe80::1%eth0]" is written as
                    // "[fe80::1%25eth0]", which parse_host() reads back to the same host.
                    out += escape(host, Mode::Host);
                }
            }
        }
        const std::string p = escaped_path();
        if (!authority && p.starts_with("//")) {
            // Without an authority a path that begins with "//" ("/%2fhost/x" decoded) would
            // read back as one, naming another host: its second slash stays escaped.
            out += "/%2F";
            out += std::string_view(p).substr(2);
        } else {
            // Without this slash the host "h" and the path "x" would run together as "hx".
            if (!p.empty() && p[0] != '/' && !host.empty()) {
                out += '/';
            }
            if (out.empty()) {
                // "./" keeps a first segment with a colon from reading as a scheme.
                if (std::string_view(p).substr(0, p.find('/')).find(':') !=
                    std::string_view::npos) {
                    out += "./";
                }
            }
            out += p;
        }
    }
    if (force_query || !raw_query.empty()) {
        out += '?';
        out += raw_query;
    }
    if (!fragment.empty()) {
        out += '#';
        // The same rule as in escaped_path(): the stored spelling is used only if it still decodes
        // to the fragment.
        if (!raw_fragment.empty() && valid_encoded(raw_fragment, Mode::Fragment)) {
            auto f = unescape(raw_fragment, Mode::Fragment);
            if (f && *f == fragment) {
                out += raw_fragment;
                return out;
            }
        }
        out += escape(fragment, Mode::Fragment);
    }
    return out;
}

std::string Url::redacted() const {
    if (!user || !user->has_password) {
        return str();
    }
    Url copy = *this;
    copy.user->password = "xxxxx";
    return copy.str();
}

std::string Url::hostname() const {
    std::string_view h = host;
    const auto colon = h.rfind(':');
    // The last colon starts a port only if nothing but digits follow. In "[fe80::1]" the rest is
    // ":1]", so nothing is cut and just the brackets go; "[fe80::1]:80" loses the port first, then
    // the brackets.
    if (colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
        h = h.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    }
    return std::string(h);
}

std::string Url::port() const {
    std::string_view h = host;
    const auto colon = h.rfind(':');
    // Empty both without a port and for a colon with no digits, as in "h:".
    if (colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
        return std::string(h.substr(colon + 1));
    }
    return {};
}

std::string Url::request_uri() const {
    std::string out = opaque;
    if (out.empty()) {
        out = escaped_path();
        if (out.empty()) {
            out = "/";
        }
    } else if (out.starts_with("//")) {
        // An opaque part that starts with "//" would read as a path without its scheme, so the
        // full form is written.
        out = scheme + ":" + out;
    }
    if (force_query || !raw_query.empty()) {
        out += '?';
        out += raw_query;
    }
    return out;
}

namespace {

// Joins ref to base and removes the dot segments. Both are escaped paths, so a "%2F" does not
// split a segment. The base loses what follows its last slash: "/a/b/c" and "../d" join to
// "/a/b/../d" and come out as "/a/d".
std::string resolve_path(std::string_view base, std::string_view ref) {
    std::string full;
    if (ref.empty()) {
        full = base;
    } else if (ref[0] != '/') {
        const auto i = base.rfind('/');
        full =
            std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1));
        full += ref;
    } else {
        full = ref;
    }
    if (full.empty()) {
        return "";
    }
    std::string dst = "/";
    // While set, the next segment is added without a slash before it, because dst already ends in
    // the one it starts with.
    bool first = true;
    std::string_view remaining = full;
    std::string_view elem;
    bool found = true;
    while (found) {
        const auto slash = remaining.find('/');
        found = slash != std::string_view::npos;
        elem = remaining.substr(0, slash);
        remaining = found ? remaining.substr(slash + 1) : std::string_view{};
        if (elem == ".") {
            first = false;
            continue;
        }
        if (elem == "..") {
            // Drops the last segment kept so far. When none is left the result stays at the root,
            // so "/../x" gives "/x".
            const std::string str = dst.substr(1);
            const auto index = str.rfind('/');
            dst = "/";
            if (index == std::string::npos) {
                first = true;
            } else {
                dst += str.substr(0, index);
            }
        } else {
            if (!first) {
                dst += '/';
            }
            dst += elem;
            first = false;
        }
    }
    // A final dot segment names a directory, so the slash is kept: "/a/b/.." gives "/a/".
    if (elem == "." || elem == "..") {
        dst += '/';
    }
    // The empty segment before the leading slash of a rooted path leaves two slashes at the front
    // of dst; one is taken off.
    if (dst.size() > 1 && dst[1] == '/') {
        dst.erase(0, 1);
    }
    return dst;
}

}  // namespace

Url resolve_reference(const Url& base, const Url& ref) {
    Url u = ref;
    if (ref.scheme.empty()) {
        u.scheme = base.scheme;
    }
    // A reference with its own scheme, host or user takes no path from the base; only its dot
    // segments are removed. The status of set_path() can be dropped here and below, because
    // escaped_path() yields only well-formed escapes and resolving splits at slashes alone.
    if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
        (void)set_path(u, resolve_path(ref.escaped_path(), ""));
        return u;
    }
    if (!ref.opaque.empty()) {
        u.user.reset();
        u.host.clear();
        u.path.clear();
        return u;
    }
    // An empty reference or a bare "#x" stays on the base document and keeps its query. "?" alone
    // counts as a query of its own, through force_query, and clears the base's.
    if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
        u.raw_query = base.raw_query;
        if (ref.fragment.empty()) {
            u.fragment = base.fragment;
            u.raw_fragment = base.raw_fragment;
        }
    }
    // An opaque base has no path to join to, so its opaque part is taken over unchanged.
    if (ref.path.empty() && !base.opaque.empty()) {
        u.opaque = base.opaque;
        u.user.reset();
        u.host.clear();
        u.path.clear();
        return u;
    }
    u.host = base.host;
    u.user = base.user;
    (void)set_path(u, resolve_path(base.escaped_path(), ref.escaped_path()));
    return u;
}

Result<Url> resolve(const Url& base, std::string_view ref) {
    auto r = parse_url(ref);
    if (!r) {
        return r;
    }
    return resolve_reference(base, *r);
}

// Escapes one name or value, not a whole query, as '&' and '=' are escaped too: "a b&c" gives
// "a+b%26c".
std::string query_escape(std::string_view s) {
    return escape(s, Mode::QueryComponent);
}

// Escapes one segment: a slash in it becomes "%2F" and cannot split the path.
std::string path_escape(std::string_view s) {
    return escape(s, Mode::PathSegment);
}

Result<std::string> query_unescape(std::string_view s) {
    return unescape(s, Mode::QueryComponent);
}

Result<std::string> path_unescape(std::string_view s) {
    // Unlike in query_unescape(), a '+' stays a '+'.
    return unescape(s, Mode::PathSegment);
}

}  // namespace velza
