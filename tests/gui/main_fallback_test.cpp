// A desktop cast to each fake renderer that refuses some offers (offscreen, the real cast
// session): the status line says the start's step while the renderer is tried in another form,
// the cast plays, and the next cast to the same renderer starts with what it took (one
// SetAVTransportURI on the wire).

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "soapcalls/description.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/refusing_renderers.h"

namespace velza::gui {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::RefusingFamily;
using velza::testing::TempDir;

class DesktopFallback : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        tab = built.tab;
        s->window->resize(1400, 700);
        s->window->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
        s->window->hide();
    }

    void choose(const FakeRenderer& r, const std::string& name) {
        auto services = soapcalls::fetch_renderer_services(r.description_url());
        ASSERT_TRUE(services) << services.error().message();
        // As the list gives it: what worked is remembered under the renderer's UDN.
        adopt_renderer(
            tab->devices,
            DeviceChoice{
                .name = name, .addr = r.description_url(), .udn = services->udn, .detail = {}},
            *services);
        QApplication::processEvents();
    }

    [[nodiscard]] QString status_line() const { return s->now_playing_label->text(); }

    TempDir media;
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
};

TEST_F(DesktopFallback, TheStatusLineTellsTheStepAndTheNextCastStartsWithWhatWorked) {
    const std::string mp4 = media.write("clip.mp4", velza::testing::kMp4);
    const std::string mkv = media.path() + "/film.mkv";
    ASSERT_TRUE(velza::testing::make_clip(mkv, 2));
    struct Case {
        const char* name;
        RefusingFamily family;
        std::string file;
        std::size_t offers;
        std::string last_step;
    };
    const Case cases[] = {
        {"minimal metadata only", RefusingFamily::MinimalMetadataOnly, mp4, 4,
         "the renderer refused video/mp4 (UPnP error 714); trying it with minimal metadata"},
        {"no DLNA.ORG_FLAGS", RefusingFamily::RefusesDlnaFlags, mp4, 3,
         "the renderer refused video/mp4 (UPnP error 714); trying it without DLNA.ORG_FLAGS"},
        {"ERROR_OCCURRED for what is not MPEG-TS", RefusingFamily::ErrorForUntakenType, mkv, 6,
         "the renderer refused video/x-matroska (it stopped with ERROR_OCCURRED); trying it as "
         "MPEG-TS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PLAYING comes a while after the Play it takes, so the step can be read before it.
        FakeRenderer renderer{"Refusing TV"};
        velza::testing::make_refusing(renderer, c.family, 1500ms);
        choose(renderer, "Refusing TV");
        media_chosen(*s, c.file);
        // As the button does: the start runs on a thread of its own while the window shows it.
        s->play_pause_button->click();
        EXPECT_TRUE(wait_until(
            [&] { return status_line().contains(QString::fromStdString(c.last_step)); }, 15000))
            << status_line().toStdString();
        EXPECT_TRUE(
            wait_until([&] { return status_line().endsWith(QStringLiteral(" - Playing")); }, 15000))
            << status_line().toStdString();
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), c.offers);
        stop_action(*s);
        ASSERT_TRUE(wait_until([&] { return !renderer.requests("Stop").empty(); }, 10000));

        renderer.clear();
        s->play_pause_button->click();
        EXPECT_TRUE(
            wait_until([&] { return status_line().endsWith(QStringLiteral(" - Playing")); }, 15000))
            << status_line().toStdString();
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u);
        stop_action(*s);
        ASSERT_TRUE(wait_until([&] { return !renderer.requests("Stop").empty(); }, 10000));
    }
}

}  // namespace
}  // namespace velza::gui
