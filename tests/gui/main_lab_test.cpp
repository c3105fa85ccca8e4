// The desktop window against the real gmediarender renderer in a network lab (scripts/lab.sh):
// discovery fills the list, a chosen clip plays and stops, and "Loop Selected" with
// "Auto-Select Next File" casts the clips of a folder one after the other. Discovery must run
// inside the lab, so the test runs its own body again inside the control point's namespace.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/rendering_control.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;

constexpr char kInner[] = "VELZA_GUI_LAB_INNER";

std::shared_ptr<const soapcalls::CastRecord> cast_of(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.session ? s.session->record() : nullptr;
}

// The test body, inside the control point's namespace.
void cast_in_the_lab() {
    auto [s, tab] = testing::show_lab_window();
    QElapsedTimer started;
    started.start();
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Lab TV", 3000))
        << "the start-up fill lists the renderer";
    std::printf("renderer listed %lld ms after start\n", static_cast<long long>(started.elapsed()));

    ASSERT_TRUE(testing::select_device_row(tab, 0));
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_EQ(s->av_transport_control_url.rfind("http://10.77.0.1:", 0), 0u)
            << s->av_transport_control_url;
    }
    ASSERT_TRUE(dialog_texts(s->window).empty());

    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/a.mp4", 3));
    ASSERT_TRUE(testing::make_clip(dir.path() + "/b.mp4", 3));
    media_chosen(*s, dir.path() + "/a.mp4");

    // Play as the button does: on a thread of its own; the renderer's report turns the button.
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Pause"; }, 20000))
        << "the renderer reports PLAYING";
    EXPECT_EQ(s->state_under_lock(), "Playing");
    EXPECT_TRUE(cast_of(*s)->media_url.ends_with("/a.mp4"));

    s->stop_button->click();
    ASSERT_TRUE(
        wait_until([&] { return !cast_of(*s) && s->play_pause_button->text() == "Play"; }, 20000));
    EXPECT_EQ(s->state_under_lock(), "Stopped");
    EXPECT_TRUE(s->play_pause_button->isEnabled());

    // Both boxes: at the end of a.mp4 the next file of the folder plays, then round again.
    // gmediarender hangs on a next track: it is never told one (the clips are shorter than the
    // lead of a hand-over, so one would be due from the start).
    tab->loop_selected->setChecked(true);
    tab->auto_next->setChecked(true);
    std::string control;
    {
        std::lock_guard lk(s->fields_mu);
        control = s->av_transport_control_url;
    }
    std::string next_told;
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->state_under_lock() == "Playing"; }, 20000));
    ASSERT_TRUE(wait_until(
        [&] {
            next_told += testing::media_info(control).next;
            auto c = cast_of(*s);
            return c && c->media_url.ends_with("/b.mp4") && s->state_under_lock() == "Playing";
        },
        30000))
        << "b.mp4 is cast after a.mp4";
    EXPECT_EQ(next_told, "") << "no next track";
    EXPECT_EQ(s->media_text->text(), "b.mp4");
    tab->loop_selected->setChecked(false);
    s->stop_button->click();
    ASSERT_TRUE(
        wait_until([&] { return !cast_of(*s) && s->play_pause_button->text() == "Play"; }, 20000));
    EXPECT_TRUE(dialog_texts(s->window).empty());
    s->window->hide();
}

// The chosen renderer is switched off and on again. The refresh that lists it again chooses it
// in the same step: from the moment its row shows, Play casts to it (no "please select a
// device" while the row is there and not yet chosen).
void renderer_back_in_the_lab() {
    auto [s, tab] = testing::show_lab_window();
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Lab TV", 5000)) << "renderer listed";
    ASSERT_TRUE(testing::select_device_row(tab, 0));
    auto chosen = [s = s] {
        std::lock_guard lk(s->fields_mu);
        return !s->av_transport_control_url.empty();
    };
    ASSERT_TRUE(chosen());

    ASSERT_EQ(testing::lab_command("renderer-stop"), 0);
    ASSERT_TRUE(
        wait_until([&] { return !chosen() && tab->devices->model->rowCount() == 0; }, 30000))
        << "the refresh notices that the renderer is gone";

    // Every time the rows change, whether a listed renderer is also chosen.
    std::vector<bool> chosen_when_listed;
    QObject::connect(tab->devices->model, &QAbstractItemModel::modelReset, tab, [&] {
        if (tab->devices->model->rowCount() > 0) {
            chosen_when_listed.push_back(chosen());
        }
    });
    ASSERT_EQ(testing::lab_command("renderer-start"), 0);
    ASSERT_TRUE(wait_until(
        [&] { return chosen() && testing::selected_row(s) == 0 && !chosen_when_listed.empty(); },
        30000))
        << "listed and chosen again once back";
    ASSERT_FALSE(chosen_when_listed.empty());
    EXPECT_TRUE(chosen_when_listed.front()) << "listed before it was chosen again";
    s->window->hide();
}

// The level changed from outside (another control point's SetVolume, as a TV's remote does):
// the slider and the level beside it follow within the one-second poll; mute from outside shows
// "Muted" in words.
void outside_volume_in_the_lab() {
    auto [s, tab] = testing::show_lab_window();
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Lab TV", 5000)) << "renderer listed";
    ASSERT_TRUE(testing::select_device_row(tab, 0));
    std::string control;
    {
        std::lock_guard lk(s->fields_mu);
        control = s->rendering_control_url;
    }
    ASSERT_TRUE(wait_until([&] { return s->volume_slider->isEnabled(); }, 5000))
        << "the level shows from the start";
    for (int level : {37, 81}) {
        ASSERT_TRUE(soapcalls::set_volume(control, std::to_string(level)));
        EXPECT_TRUE(wait_until([&] { return s->volume_slider->value() == level; }, 5000))
            << s->volume_slider->value();
        EXPECT_EQ(s->volume_level_label->text().toStdString(), "Volume " + std::to_string(level));
    }
    ASSERT_TRUE(soapcalls::set_mute(control, "1"));
    EXPECT_TRUE(wait_until([&] { return s->muted_label->text() == "Muted"; }, 5000));
    ASSERT_TRUE(soapcalls::set_mute(control, "0"));
    EXPECT_TRUE(wait_until([&] { return s->muted_label->text().isEmpty(); }, 5000));
    s->window->hide();
}

// The same during a cast: the session holds a subscription to gmediarender's RenderingControl
// events, and the slider, the level and "Muted" follow a change made through the renderer's own
// SOAP by those events (the session no longer polls the level once they told it).
void outside_volume_during_a_cast_in_the_lab() {
    auto [s, tab] = testing::show_lab_window();
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Lab TV", 5000)) << "renderer listed";
    ASSERT_TRUE(testing::select_device_row(tab, 0));
    std::string control;
    {
        std::lock_guard lk(s->fields_mu);
        control = s->rendering_control_url;
    }
    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/long.mp4", 30));
    media_chosen(*s, dir.path() + "/long.mp4");
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Pause"; }, 20000))
        << "the renderer reports PLAYING";
    auto cast = cast_of(*s);
    ASSERT_TRUE(cast);
    EXPECT_TRUE(cast->holds_subscription(soapcalls::EventService::RenderingControl))
        << "gmediarender's RenderingControl events are subscribed to";
    for (int level : {29, 74}) {
        ASSERT_TRUE(soapcalls::set_volume(control, std::to_string(level)));
        EXPECT_TRUE(wait_until([&] { return s->volume_slider->value() == level; }, 5000))
            << s->volume_slider->value();
        EXPECT_EQ(s->volume_level_label->text().toStdString(), "Volume " + std::to_string(level));
    }
    ASSERT_TRUE(soapcalls::set_mute(control, "1"));
    EXPECT_TRUE(wait_until([&] { return s->muted_label->text() == "Muted"; }, 5000));
    ASSERT_TRUE(soapcalls::set_mute(control, "0"));
    EXPECT_TRUE(wait_until([&] { return s->muted_label->text().isEmpty(); }, 5000));
    s->stop_button->click();
    ASSERT_TRUE(
        wait_until([&] { return !cast_of(*s) && s->play_pause_button->text() == "Play"; }, 20000));
    EXPECT_TRUE(dialog_texts(s->window).empty());
    s->window->hide();
}

TEST(MainLab, TheVolumeFollowsTheRenderersEventsDuringACast) {
    testing::in_renderer_lab(kInner, "guivolcast", outside_volume_during_a_cast_in_the_lab);
}

TEST(MainLab, TheVolumeFollowsAnOutsideChange) {
    testing::in_renderer_lab(kInner, "guivol", outside_volume_in_the_lab);
}

TEST(MainLab, AReturningRendererIsChosenInTheStepThatListsIt) {
    testing::in_renderer_lab(kInner, "guiback", renderer_back_in_the_lab);
}

TEST(MainLab, CastsToTheRealRenderer) {
    testing::in_renderer_lab(kInner, "gui", cast_in_the_lab);
}

}  // namespace
}  // namespace velza::gui
