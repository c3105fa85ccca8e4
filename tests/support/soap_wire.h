#pragma once
// Checks on the raw bytes a fake renderer received: our header lines in exactly the given case,
// value and order, right after the Host line's place at the top.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_renderer.h"

namespace velza::soapcalls::wire {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The request line, Host first, and then `expected` in this order right after it, each written
// exactly "Name: value". What the client adds by itself comes only after our lines, and is
// nothing a renderer could take for part of the call (no Accept, Expect or second content type).
inline void expect_request(const testing::RecordedRequest& r, const std::string& request_line,
                           const Lines& expected) {
    EXPECT_TRUE(r.raw.starts_with(request_line + "\r\nHost: ")) << r.raw;
    ASSERT_GE(r.headers.size(), expected.size() + 1) << r.raw;
    EXPECT_EQ(Lines(r.headers.begin() + 1, r.headers.begin() + 1 + expected.size()), expected)
        << r.raw;
    for (std::size_t i = expected.size() + 1; i < r.headers.size(); ++i) {
        EXPECT_EQ(r.headers[i].first, "Content-Length") << r.raw;
    }
    std::set<std::string> names;
    for (const auto& e : expected) {
        names.insert(e.first);
    }
    Lines ours;
    for (const auto& h : r.headers) {
        if (names.count(h.first)) {
            ours.push_back(h);
        }
    }
    EXPECT_EQ(ours, expected) << r.raw;
    for (const auto& [k, v] : expected) {
        EXPECT_NE(r.raw.find("\r\n" + k + ": " + v + "\r\n"), std::string::npos) << k;
    }
}

inline Lines soap_lines(const std::string& service, const std::string& action) {
    return {{"Connection", "close"},
            {"SOAPAction", "\"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\""},
            {"charset", "utf-8"},
            {"content-type", "text/xml"}};
}

}  // namespace velza::soapcalls::wire
