// A user's override of the renderer's profile reaches the cast: the metadata of a cast to a
// renderer that the overrides file names changes as the file says, while a cast to one that it
// does not name, or a bad file, leaves the catalogue's profile as it is.

#include <gtest/gtest.h>

#include <string>

#include "cast/session.h"
#include "devices/profile_overrides.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/local_cast_test.h"
#include "tests/support/media_bytes.h"

namespace velza::cast {
namespace {

// The cast's reports are not what these tests look at.
class Unheard : public CastObserver {
  public:
    void show_status(const std::string&) override {}
    void cast_ended(EndReason) override {}
};

class OverridesCast : public velza::testing::LocalCastTest {
  protected:
    void SetUp() override {
        movie_ = dir_.write("overrides-cast.mp4", velza::testing::kMp4);
        dir_.write("movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    }
    void TearDown() override { (void)devices::install_profile_overrides(""); }

    // The SetAVTransportURI body of one cast started and stopped.
    std::string cast_once() {
        renderer_.clear();
        auto s = start_cast(std::make_shared<Unheard>());
        if (!s) {
            return {};
        }
        (void)s->stop();
        auto sets = renderer_.requests("SetAVTransportURI");
        return sets.empty() ? std::string() : sets.front().body;
    }
};

TEST_F(OverridesCast, TheFilesBehavioursShapeTheMetadataOfTheRendererItNames) {
    struct Case {
        std::string name;
        std::string file;  // "" for no file
        bool srt_res;
        bool caption_info;
    };
    const Case cases[] = {
        {"no file: the generic profile", "", true, true},
        {"the renderer's name", "[Fake TV]\nsrt-res = never\ncaption-info-didl = off\n", false,
         false},
        {"its UDN, case aside", "[UUID:FAKE-RENDERER]\nsrt-res = never\n", false, true},
        {"another renderer", "[Other TV]\nsrt-res = never\ncaption-info-didl = off\n", true, true},
        {"a bad file is left out whole", "[Fake TV]\nsrt-res = never\nmetadata = lots\n", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path() + "/overrides.conf";
        if (!c.file.empty()) {
            dir_.write("overrides.conf", c.file);
        }
        (void)devices::install_profile_overrides(c.file.empty() ? "" : path);
        const std::string body = cast_once();
        ASSERT_FALSE(body.empty());
        // The DIDL travels escaped inside CurrentURIMetaData.
        EXPECT_EQ(body.find("text/srt") != std::string::npos, c.srt_res) << body;
        EXPECT_EQ(body.find("CaptionInfo") != std::string::npos, c.caption_info) << body;
    }
}

}  // namespace
}  // namespace velza::cast
