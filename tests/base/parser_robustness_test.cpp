// Outside input reaches these parsers as it comes (URLs from users and renderers, description
// documents, SSDP datagrams, event bodies): random inputs must never crash them, and a URL's
// canonical text must read back as the same URL.

#include <gtest/gtest.h>

#include <random>

#include "base/html.h"
#include "base/ssdp.h"
#include "base/url.h"
#include "base/xml.h"

namespace velza {
namespace {

// Feeds random text to the URL, XML, SSDP and unescaping functions. This helper draws a length
// from 0 to max_len and then each character evenly from the alphabet, which must not be empty
// because size() - 1 would wrap around. Each test seeds its generator with a constant, so a
// failing input comes back on the next run.
std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s(len(rng), '\0');
    for (char& c : s) {
        c = alphabet[pick(rng)];
    }
    return s;
}

TEST(ParserRobustness, UrlCanonicalTextReadsBack) {
    std::mt19937 rng(12345);
    // Mostly URL delimiters, so that many inputs come close to valid. The last two bytes form one
    // UTF-8 character and can be drawn separately, which also gives broken sequences.
    const std::string_view alphabet = "ab:/?#[]@%2F5z .-+~!$&'()*,;=\xc3\xa9";
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string in = random_text(rng, alphabet, 24);
        auto u = parse_url(in);
        (void)parse_request_uri(in);
        if (!u) {
            continue;
        }
        ++parsed;
        const std::string canon = u->str();
        auto again = parse_url(canon);
        ASSERT_TRUE(again.has_value())
            << "in=" << in << " canon=" << canon << ": " << again.error().message();
        // Canonical text must be a fixed point: parsing and printing it again changes nothing.
        EXPECT_EQ(again->str(), canon) << "in=" << in;
        (void)u->redacted();
        (void)u->request_uri();
        (void)u->hostname();
        (void)u->port();
    }
    // Guards against a test that passes only because nearly all inputs were rejected and skipped.
    EXPECT_GT(parsed, 1000);
}

TEST(ParserRobustness, RandomBytesNeverCrash) {
    std::mt19937 rng(777);
    std::string all;
    // The counter is an int because a char could never reach 256.
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    const std::string_view xmlish = "<>/=\"' ?!-[]&;#xa:b\n";
    for (int i = 0; i < 5000; ++i) {
        const std::string bytes = random_text(rng, all, 64);
        const std::string markup = random_text(rng, xmlish, 64);
        // The wrapped form gives the markup a matching root element, so the parsers can get past
        // the outermost tag.
        for (const auto& in : {bytes, markup, "<root>" + markup + "</root>"}) {
            (void)parse_url(in);
            (void)parse_xml(in);
            (void)parse_xml_root(in, "root");
            SsdpAnswer a;
            (void)parse_ssdp_answer(in, a);
            (void)parse_ssdp_answer("HTTP/1.1 200 OK\r\n" + in, a);
            (void)html_unescape(in);
            (void)query_unescape(in);
            (void)path_unescape(in);
        }
    }
}

}  // namespace
}  // namespace velza
