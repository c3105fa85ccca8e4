#pragma once
// URL parsing and escaping with the RFC 3986 rules as mainstream standard libraries apply them.
// Two entry points: parse_url (any reference, relative ones too) and parse_request_uri (the strict
// form of an HTTP request target: absolute, or an absolute path). str() writes the canonical text
// that every request goes to. Error texts follow the widespread form
//   parse "<input>": <reason>
// e.g. `parse "host/path": invalid URI for request`, `parse "%zz": invalid URL escape "%zz"`,
// `parse ":x": missing protocol scheme`, `parse "http://h:p/": invalid port ":p" after host`,
// `parse "a:b/c": first path segment in URL cannot contain colon`.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velza {

struct UserInfo {
    std::string username;
    std::string password;
    bool has_password = false;
};

struct Url {
    std::string scheme;  // lower-cased
    std::string opaque;  // for "scheme:opaque" forms
    std::optional<UserInfo> user;
    std::string host;        // host or host:port, "[v6]:port" for IPv6
    bool omit_host = false;  // "scheme:/path" written without an authority
    std::string path;        // decoded
    std::string raw_path;    // the encoded form when it differs from the default encoding of path
    bool force_query = false;
    std::string raw_query;  // without "?"
    std::string fragment;   // decoded
    std::string raw_fragment;

    // Canonical text form.
    [[nodiscard]] std::string str() const;
    // Canonical text with any password replaced by "xxxxx".
    [[nodiscard]] std::string redacted() const;
    // Host without port and without the square brackets of an IPv6 literal.
    [[nodiscard]] std::string hostname() const;
    // Port digits, empty when none.
    [[nodiscard]] std::string port() const;
    // The path in its escaped form (raw_path when valid, else the default escaping of path).
    [[nodiscard]] std::string escaped_path() const;
    // Path plus "?" and the query when there is one: what goes in a request line.
    [[nodiscard]] std::string request_uri() const;
    [[nodiscard]] bool is_abs() const { return !scheme.empty(); }
};

[[nodiscard]] Result<Url> parse_url(std::string_view raw);
[[nodiscard]] Result<Url> parse_request_uri(std::string_view raw);

// A reference resolved against a base URL (RFC 3986 section 5.2, dot segments removed): how a
// redirect target or a relative av_transport_control_url becomes absolute.
[[nodiscard]] Url resolve_reference(const Url& base, const Url& ref);
// parse_url(ref) resolved against base.
[[nodiscard]] Result<Url> resolve(const Url& base, std::string_view ref);

// Escaping for a query component: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte becomes %XX with upper-case hex digits.
[[nodiscard]] std::string query_escape(std::string_view s);
// Escaping for a path segment (a blank becomes %20, "/" is escaped).
[[nodiscard]] std::string path_escape(std::string_view s);
// Reverse of query_escape ("+" reads as a blank). Error: `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> query_unescape(std::string_view s);
// Reverse of path escaping ("+" stays). Error: `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> path_unescape(std::string_view s);

}  // namespace velza
