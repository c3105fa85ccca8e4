// The preview of a media file that is not a picture: handed to the system's default application,
// and when there is none, a dialog that says so in words a user acts on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>

#include "internal/gui/actions.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

// The offscreen platform opens no document, as a system with no player set for videos.
TEST(MediaChoice, PreviewOfAVideoWithNoDefaultApplicationSaysSoPlainly) {
    auto [s, tab] = testing::build_main();
    velza::testing::TempDir dir;
    const std::string clip = dir.path() + "/clip.mp4";
    ASSERT_TRUE(testing::make_clip(clip, 1));
    media_chosen(*s, clip);
    previewmedia(*s);
    ASSERT_TRUE(testing::wait_until([&] { return !testing::dialog_texts(s->window).empty(); }));
    const auto texts = testing::dialog_texts(s->window);
    const auto details = testing::dialog_details(s->window);
    testing::drop_dialogs(s->window);
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(texts.front(),
              "No application on this computer is set to open this kind of file, so it can't be "
              "previewed. Install a player for it or choose one as the default; the file can "
              "still be cast.");
    ASSERT_EQ(details.size(), 1U);
    EXPECT_EQ(details.front(), "no default application for video/mp4: could not open " + clip)
        << "the type and the path are kept in the details";
}

}  // namespace
}  // namespace velza::gui
