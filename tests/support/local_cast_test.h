#pragma once
// The fixture of the session tests: a local file cast to a fake renderer on loopback, prepared
// and started as the front ends do it. Header only: it needs the cast library, which only the
// test binaries of the casting paths link.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cast/request.h"
#include "cast/session.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"

namespace velza::testing {

// Public, as the steps of a table of cases reach in.
class LocalCastTest : public ::testing::Test {
  public:
    // The cast of `file` (movie_ when empty) to renderer_, the subtitles beside it as movie.srt,
    // not transcoded.
    [[nodiscard]] cast::CastRequest request(const std::string& file = "") const {
        return cast::CastRequest{
            .media = cast::LocalFile{file.empty() ? movie_ : file},
            .subtitles = dir_.path() + "/movie.srt",
            .transcode = false,
            .renderer = {.description_url = renderer_.description_url(), .services = std::nullopt}};
    }

    // Prepares the cast of movie_ and starts it for `observer`, with `timing` when given; nullptr
    // (and a test failure) when either step fails.
    std::shared_ptr<cast::CastSession> start_cast(
        std::shared_ptr<cast::CastObserver> observer,
        const std::optional<cast::CastTiming>& timing = std::nullopt) {
        auto s = cast::CastSession::prepare(request());
        EXPECT_TRUE(s.has_value()) << s.error().message();
        if (!s) {
            return nullptr;
        }
        if (timing) {
            (*s)->set_timing(*timing);
        }
        auto st = (*s)->start(std::move(observer));
        EXPECT_TRUE(st.has_value()) << st.error().message();
        return *s;
    }

    TempDir dir_;
    std::string movie_;  // written by the test's SetUp
    FakeRenderer renderer_;
};

}  // namespace velza::testing
