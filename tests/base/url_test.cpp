// URL parsing, canonical text and escaping, checked against the behaviour of the widespread
// standard-library parser that renderers and users are used to.

#include <gtest/gtest.h>

#include "base/url.h"

namespace velza {
namespace {

// Feeds tables of URL text to the parser, the resolver and the escape functions and compares the
// results with exact expected text. The parse tests read a value or an error from each call, then
// check the decoded fields apart from the text that str() writes back, because the two can differ.
// Loops over a table name the current input with SCOPED_TRACE, so a failure shows its row. ASSERT
// guards a result before it is dereferenced and leaves the test on failure, so later rows are then
// not run. The tests share no state and can run in any order.
struct RoundTrip {
    const char* in;
    const char* scheme;
    // Host and port together, with the brackets of an IPv6 literal kept and its zone decoded:
    // "[fe80::1%25eth0]:8080" is held as "[fe80::1%eth0]:8080".
    const char* host;
    // Decoded, so "/file%20one.mp4" is held as "/file one.mp4".
    const char* path;
    // Kept as written, without decoding: the plus in "q=1&r=a+b" stays a plus.
    const char* raw_query;
    const char* fragment;
    // What str() must give. It departs from the input where the scheme is lowered, a space or
    // non-ASCII byte is escaped, or an empty fragment loses its "#".
    const char* canonical;
};

TEST(Url, ParseAndSerialise) {
    const RoundTrip cases[] = {
        {"http://www.example.com", "http", "www.example.com", "", "", "", "http://www.example.com"},
        {"http://www.example.com/", "http", "www.example.com", "/", "", "",
         "http://www.example.com/"},
        {"HTTP://10.0.0.5:49152/desc.xml", "http", "10.0.0.5:49152", "/desc.xml", "", "",
         "http://10.0.0.5:49152/desc.xml"},
        {"http://h/file%20one.mp4", "http", "h", "/file one.mp4", "", "",
         "http://h/file%20one.mp4"},
        {"http://h/a%2fb", "http", "h", "/a/b", "", "", "http://h/a%2fb"},
        {"http://h/x?q=1&r=a+b", "http", "h", "/x", "q=1&r=a+b", "", "http://h/x?q=1&r=a+b"},
        {"http://h/x?", "http", "h", "/x", "", "", "http://h/x?"},
        {"http://h/x#frag%20ment", "http", "h", "/x", "", "frag ment", "http://h/x#frag%20ment"},
        {"http://h/x#", "http", "h", "/x", "", "", "http://h/x"},
        {"http://[fe80::1%25eth0]:8080/a", "http", "[fe80::1%eth0]:8080", "/a", "", "",
         "http://[fe80::1%25eth0]:8080/a"},
        // A bare "%" where no escape can start reads as the zone (RFC 6874 allows it in input),
        // and is written as "%25" again; one that can start an escape stays an escape.
        {"http://[fe80::1%cp0]:49494/d.xml", "http", "[fe80::1%cp0]:49494", "/d.xml", "", "",
         "http://[fe80::1%25cp0]:49494/d.xml"},
        {"http://[fe80::1%eth0]/", "http", "[fe80::1%eth0]", "/", "", "",
         "http://[fe80::1%25eth0]/"},
        {"http://[fe80::1%2]/", "http", "[fe80::1%2]", "/", "", "", "http://[fe80::1%252]/"},
        {"http://[::1]/", "http", "[::1]", "/", "", "", "http://[::1]/"},
        {"/relative/path", "", "", "/relative/path", "", "", "/relative/path"},
        {"rel/path?x", "", "", "rel/path", "x", "", "rel/path?x"},
        {"//host/p", "", "host", "/p", "", "", "//host/p"},
        {"http:/only/path", "http", "", "/only/path", "", "", "http:/only/path"},
        {"file:///tmp/a", "file", "", "/tmp/a", "", "", "file:///tmp/a"},
        {"*", "", "", "*", "", "", "*"},
        {"http://h/caf\xc3\xa9", "http", "h", "/caf\xc3\xa9", "", "", "http://h/caf%C3%A9"},
        {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b"},
        {"", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parse_url(c.in);
        // The streamed error is evaluated on failure alone, so error() is not called on a result
        // that holds a value.
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->raw_query, c.raw_query);
        EXPECT_EQ(u->fragment, c.fragment);
        EXPECT_EQ(u->str(), c.canonical);
    }
}

TEST(Url, OpaqueAndUser) {
    auto m = parse_url("mailto:someone@example.com");
    ASSERT_TRUE(m.has_value());
    // No slash follows the scheme, so the rest is kept whole as the opaque part instead of being
    // split into host and path.
    EXPECT_EQ(m->opaque, "someone@example.com");
    EXPECT_EQ(m->str(), "mailto:someone@example.com");

    auto u = parse_url("http://user:p%40ss@h:81/x");
    ASSERT_TRUE(u.has_value()) << u.error().message();
    ASSERT_TRUE(u->user.has_value());
    EXPECT_EQ(u->user->username, "user");
    // Stored decoded; str() must escape the "@" again as "%40", or it would read as the end of the
    // user part.
    EXPECT_EQ(u->user->password, "p@ss");
    EXPECT_TRUE(u->user->has_password);
    EXPECT_EQ(u->str(), "http://user:p%40ss@h:81/x");
    // The password becomes a fixed "xxxxx" whatever its length (four characters here), while the
    // user name stays readable.
    EXPECT_EQ(u->redacted(), "http://user:xxxxx@h:81/x");
    EXPECT_EQ(u->hostname(), "h");
    EXPECT_EQ(u->port(), "81");

    auto n = parse_url("http://onlyuser@h/");
    ASSERT_TRUE(n.has_value());
    // A flag separate from the password text tells a missing password from an empty one, and
    // redacted() then adds no mask.
    EXPECT_FALSE(n->user->has_password);
    EXPECT_EQ(n->redacted(), "http://onlyuser@h/");
}

TEST(Url, HostnamePortRequestUri) {
    struct Case {
        const char* in;
        // Without the port and without the brackets: "[::1]:9000" gives "::1".
        const char* hostname;
        const char* port;
        // The escaped path with its query. An empty path becomes "/", a trailing "?" is kept, and
        // "%2F" is not turned into a slash.
        const char* request_uri;
    };
    const Case cases[] = {
        {"http://[::1]:9000/a?b=c", "::1", "9000", "/a?b=c"},
        {"http://[::1]", "::1", "", "/"},
        {"http://h", "h", "", "/"},
        {"http://h:/x", "h", "", "/x"},
        {"http://h/a%2Fb?", "h", "", "/a%2Fb?"},
        {"http://h/a b", "h", "", "/a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parse_url(c.in);
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(u->hostname(), c.hostname);
        EXPECT_EQ(u->port(), c.port);
        EXPECT_EQ(u->request_uri(), c.request_uri);
    }
}

TEST(Url, ParseErrors) {
    struct Case {
        const char* in;
        const char* message;
    };
    // Messages quote the whole input, with a newline shown as \n, then the piece at fault.
    // "1a:b/c" fails where "a:b/c" passes because a scheme cannot begin with a digit, which leaves
    // the colon in the first segment of a relative path. "%2f" is refused in a host although the
    // same escape is accepted in a path.
    const Case cases[] = {
        {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
        {"http://h/%2", "parse \"http://h/%2\": invalid URL escape \"%2\""},
        {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
        {":x", "parse \":x\": missing protocol scheme"},
        {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
        {"http://h:p/", "parse \"http://h:p/\": invalid port \":p\" after host"},
        {"a:b/c", nullptr},  // a scheme "a" with an opaque part: valid
        {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
        {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
        {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
        {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
        {"http://h/x#%zz", "parse \"http://h/x#%zz\": invalid URL escape \"%zz\""},
        {"http://a%2fb/", "parse \"http://a%2fb/\": invalid URL escape \"%2f\""},
        {"http://us er@h/", "parse \"http://us er@h/\": net/url: invalid userinfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parse_url(c.in);
        if (c.message == nullptr) {
            EXPECT_TRUE(u.has_value());
            // A row without a message has no error to compare, so it must not reach the checks
            // below.
            continue;
        }
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().message(), c.message);
    }
}

TEST(Url, RequestUri) {
    struct Case {
        const char* in;
        const char* message;  // nullptr: accepted
    };
    // Accepted are an absolute URL, a path that begins with "/", and "*". That shape is judged
    // before the escapes: "%zz" is reported as an invalid URI for a request, while "/a%zz" has the
    // right shape and so gets the escape error.
    const Case cases[] = {
        {"http://10.0.0.5:1400/xml/device_description.xml", nullptr},
        {"/absolute/path", nullptr},
        {"*", nullptr},
        {"host/path", "parse \"host/path\": invalid URI for request"},
        {"10.0.0.5:1400/desc.xml", "parse \"10.0.0.5:1400/desc.xml\": invalid URI for request"},
        {"", "parse \"\": empty url"},
        {"//host/p", nullptr},
        {"rel", "parse \"rel\": invalid URI for request"},
        {"%zz", "parse \"%zz\": invalid URI for request"},
        {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
        {"http://h/x#frag", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parse_request_uri(c.in);
        if (c.message == nullptr) {
            EXPECT_TRUE(u.has_value()) << u.error().message();
        } else {
            ASSERT_FALSE(u.has_value());
            EXPECT_EQ(u.error().message(), c.message);
        }
    }
    // A request URI keeps "#" in the path rather than reading a fragment.
    auto f = parse_request_uri("http://h/x#frag");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->path, "/x#frag");
    EXPECT_EQ(f->fragment, "");
    // "//host/p" as a request target is a path, not an authority.
    auto p = parse_request_uri("//host/p");
    ASSERT_TRUE(p.has_value());
    // parse_url reads the same text differently: there the host is "host" and the path "/p".
    EXPECT_EQ(p->host, "");
    EXPECT_EQ(p->path, "//host/p");
}

TEST(Url, Escaping) {
    struct Case {
        const char* in;
        // A space becomes "+", so a real plus has to become "%2B" for the two to stay apart.
        const char* query;
        // Escapes "/" and "?" so that the text stays within one path segment, but leaves "=", "&",
        // "+", ":", "@" and "$" as they are.
        const char* path;
    };
    // Escaping works byte by byte with upper-case hex digits and does not need valid UTF-8: a lone
    // \xff becomes "%FF".
    const Case cases[] = {
        {"", "", ""},
        {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
        {"a b", "a+b", "a%20b"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
        {"100%", "100%25", "100%25"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
        {"+:@$,;!*'()", "%2B%3A%40%24%2C%3B%21%2A%27%28%29", "+:@$%2C%3B%21%2A%27%28%29"},
        {"\x01\x7f\xff", "%01%7F%FF", "%01%7F%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(query_escape(c.in), c.query);
        EXPECT_EQ(path_escape(c.in), c.path);
        // Decodes the expected column, not the result above, so the unescape functions are checked
        // independently of the escape functions.
        auto q = query_unescape(c.query);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(*q, c.in);
        auto p = path_unescape(c.path);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, c.in);
    }
}

TEST(Url, Unescaping) {
    struct Case {
        const char* in;
        const char* query;  // nullptr: error
        const char* path;
        const char* error;
    };
    // The two functions differ on "+", which is a space in a query and itself in a path.
    // Lower-case hex digits are accepted. An error quotes at most three characters from the "%":
    // "%4g1" reports "%4g", and "ab%" just "%".
    const Case cases[] = {
        {"a+b%20c", "a b c", "a+b c", nullptr},
        {"%41%6a", "Aj", "Aj", nullptr},
        {"%zz", nullptr, nullptr, "invalid URL escape \"%zz\""},
        {"ab%", nullptr, nullptr, "invalid URL escape \"%\""},
        {"ab%4", nullptr, nullptr, "invalid URL escape \"%4\""},
        {"%4g1", nullptr, nullptr, "invalid URL escape \"%4g\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto q = query_unescape(c.in);
        auto p = path_unescape(c.in);
        // A null query column marks a row that both functions must refuse with the same message.
        if (c.query == nullptr) {
            ASSERT_FALSE(q.has_value());
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(q.error().message(), c.error);
            EXPECT_EQ(p.error().message(), c.error);
        } else {
            ASSERT_TRUE(q.has_value());
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(*q, c.query);
            EXPECT_EQ(*p, c.path);
        }
    }
}

}  // namespace
}  // namespace velza

namespace velza {
namespace {

TEST(Url, ResolveReference) {
    // The examples of RFC 3986 section 5.4 plus the forms renderers use for
    // av_transport_control_url.
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"http://other:8080/ctl", "http://other:8080/ctl"},
        {"AVTransport/ctrl", "http://a/b/c/AVTransport/ctrl"},
    };
    // The base has a query and a last segment "d;p" to show what a reference replaces. "g"
    // replaces that segment and drops the query, "?y" keeps the path and changes the query, and
    // "#s" keeps both. Surplus ".." stops at the root, so "../../../g" gives "/g".
    auto base = parse_url("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.has_value());
    for (const auto& [ref, want] : cases) {
        SCOPED_TRACE(ref);
        auto r = resolve(*base, ref);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->str(), want);
    }
    // A reference that does not parse gives an error rather than falling back to the base.
    auto bad = resolve(*base, "%zz");
    ASSERT_FALSE(bad.has_value());
}

// The canonical text of a parsed URL is what every request goes to, so it must parse again, to
// the same text.
TEST(Url, CanonicalTextReadsBack) {
    const std::string cases[] = {
        // Raw non-ASCII bytes in the zone of an IPv6 literal come out escaped, and an escaped
        // non-ASCII byte in a zone was refused when read back.
        "http://[fe80::1%25et\xff\xffh0]:8080/d.xml?x=1#frag",
        "http://[fe80::1%25%C3%A9th0]/",
        // A path that begins with "//" once decoded, without a host: written plainly it read
        // back as a host ("p://host%60:2/i").
        "p:/%2fhost`:2/i",
        "/%2fx`/y",
        "http:/%2fevil.example/x`",
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw);
        auto u = parse_url(raw);
        ASSERT_TRUE(u) << u.error().message();
        auto again = parse_url(u->str());
        ASSERT_TRUE(again) << again.error().message();
        // Compared with the first canonical text, not with the raw input, which may be written
        // differently.
        EXPECT_EQ(again->str(), u->str());
        // Equal text is not enough: a path read back as a host could still be written the same
        // way, so host and path are compared too.
        EXPECT_EQ(again->host, u->host);
        EXPECT_EQ(again->path, u->path);
    }
}

}  // namespace
}  // namespace velza
