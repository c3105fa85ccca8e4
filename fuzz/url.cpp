// Fuzz target: URLs from descriptions, SSDP LOCATION headers, redirects and the command line.
// Beyond "no crash" it checks that the canonical text of a parsed URL parses again to the same
// canonical text, since every request is sent to that text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz/require.h"

using velza::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The first line is the URL; a second line, when present, is a reference against it.
    std::string_view raw = in.substr(0, in.find('\n'));
    std::string_view ref = raw.size() < in.size() ? in.substr(raw.size() + 1) : std::string_view{};

    if (auto u = velza::parse_url(raw)) {
        const std::string text = u->str();
        auto again = velza::parse_url(text);
        require(again.has_value());
        require(again->str() == text);
        (void)u->redacted();
        (void)u->hostname();
        (void)u->port();
        (void)u->request_uri();
        if (auto r = velza::resolve(*u, ref)) {
            (void)r->str();
        }
    }
    if (auto u = velza::parse_request_uri(raw)) {
        (void)u->str();
        (void)u->request_uri();
    }
    // The escapers and their reverses read back what they wrote.
    auto q = velza::query_unescape(velza::query_escape(raw));
    require(q.has_value() && *q == raw);
    auto p = velza::path_unescape(velza::path_escape(raw));
    require(p.has_value() && *p == raw);
    (void)velza::query_unescape(raw);
    (void)velza::path_unescape(raw);
    return 0;
}
