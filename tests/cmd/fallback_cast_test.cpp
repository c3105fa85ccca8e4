// Terminal casts of the real program to each fake renderer that refuses some offers (loopback,
// no root needed): each step of the start's fallback on standard error and as the screen's note,
// the cast playing, and the next cast to the same renderer starting with what it took (one
// SetAVTransportURI on the wire). What is remembered goes to an XDG_STATE_HOME of the test's own.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/refusing_renderers.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::RefusingFamily;
using velza::testing::shell_quote;
using velza::testing::TempDir;
using velza::testing::TmuxScreen;

constexpr int kWidth = 160;
constexpr int kNoteRow = 15;  // the centre row (12 of 24) and three

class FallbackCast : public ::testing::Test {
  protected:
    // velza -v FILE -t <renderer> with `redirect` after it ("2>FILE", or "" for the terminal).
    std::unique_ptr<TmuxScreen> start(const FakeRenderer& renderer, const std::string& file,
                                      const std::string& redirect) {
        auto t = std::make_unique<TmuxScreen>(
            "env XDG_STATE_HOME=" + shell_quote(dir_.path() + "/state") + " " +
                shell_quote(velza::cmd::testing::velza_path()) + " -v " + shell_quote(file) +
                " -t " + shell_quote(renderer.description_url()) + " " + redirect,
            dir_.path(), "", kWidth, 24);
        EXPECT_TRUE(t->started());
        return t;
    }

    static void playing_then_escape(const TmuxScreen& t) {
        ASSERT_TRUE(eventually([&] { return t.row(12).find("Playing") != std::string::npos; }, 20s))
            << t.dump();
        t.keys("Escape");
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 20s)) << t.dump();
        EXPECT_EQ(t.status(), 0);
    }

    std::string read(const std::string& path) const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir dir_;
};

TEST_F(FallbackCast, EachStepIsToldAndTheNextCastStartsWithWhatWorked) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    const std::string mkv = dir_.path() + "/film.mkv";
    ASSERT_TRUE(velza::testing::make_clip(mkv, 2));
    const std::string mp4_714 = "the renderer refused video/mp4 (UPnP error 714); trying it ";
    const std::string mkv_stopped =
        "the renderer refused video/x-matroska (it stopped with ERROR_OCCURRED); trying it ";
    struct Case {
        const char* name;
        RefusingFamily family;
        std::string file;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"minimal metadata only",
         RefusingFamily::MinimalMetadataOnly,
         mp4,
         {mp4_714 + "without DLNA.ORG_PN", mp4_714 + "without DLNA.ORG_FLAGS",
          mp4_714 + "with minimal metadata"}},
        {"no DLNA.ORG_FLAGS",
         RefusingFamily::RefusesDlnaFlags,
         mp4,
         {mp4_714 + "without DLNA.ORG_PN", mp4_714 + "without DLNA.ORG_FLAGS"}},
        {"ERROR_OCCURRED for what is not MPEG-TS",
         RefusingFamily::ErrorForUntakenType,
         mkv,
         {mkv_stopped + "without DLNA.ORG_PN", mkv_stopped + "without DLNA.ORG_FLAGS",
          mkv_stopped + "with minimal metadata", mkv_stopped + "without metadata",
          mkv_stopped + "as MPEG-TS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PLAYING comes a while after the Play it takes: the note can be read before the state.
        FakeRenderer renderer("Refusing TV");
        velza::testing::make_refusing(renderer, c.family, 1500ms);
        const std::string err_file = dir_.path() + "/err.txt";
        {
            auto t = start(renderer, c.file, "2>" + shell_quote(err_file));
            EXPECT_TRUE(eventually(
                [&] { return t->row(kNoteRow).find(c.steps.back()) != std::string::npos; }, 15s))
                << t->dump();
            playing_then_escape(*t);
        }
        std::string want;
        for (const auto& step : c.steps) {
            want += step + "\n";
        }
        EXPECT_EQ(read(err_file), want);
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), c.steps.size() + 1);

        renderer.clear();
        {
            auto t = start(renderer, c.file, "2>" + shell_quote(err_file));
            playing_then_escape(*t);
        }
        EXPECT_EQ(read(err_file), "");
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u);
    }
}

// Standard error on the terminal itself: the lines come once the screen has given it back, so
// they stay readable under the prompt instead of vanishing with the full-screen display.
TEST_F(FallbackCast, OnTheTerminalTheStepsStandUnderTheScreenOnceItEnds) {
    const std::string mp4 = dir_.write("clip.mp4", velza::testing::kMp4);
    FakeRenderer renderer("Refusing TV");
    velza::testing::make_refusing(renderer, RefusingFamily::RefusesDlnaFlags, 1500ms);
    auto t = start(renderer, mp4, "");
    playing_then_escape(*t);
    const std::string dump = t->dump();
    const std::string first =
        "the renderer refused video/mp4 (UPnP error 714); trying it without "
        "DLNA.ORG_PN";
    const std::string second =
        "the renderer refused video/mp4 (UPnP error 714); trying it "
        "without DLNA.ORG_FLAGS";
    ASSERT_NE(dump.find(first), std::string::npos) << dump;
    ASSERT_NE(dump.find(second), std::string::npos) << dump;
    EXPECT_LT(dump.find(first), dump.find(second));
    EXPECT_EQ(t->format("#{alternate_on}"), "0");
}

}  // namespace
