// The main window from the keyboard and for assistive tools: which keys reach playback and which
// stay with the focused control, the tab order, the names and tooltips of the buttons, the image
// preview's Escape, and the renderer list's placeholder and Rescan.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "internal/gui/position_bar.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "soapcalls/cast_record.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace velza::gui {
namespace {

using testing::wait_until;
using velza::testing::FakeRenderer;

// The whole window, shown and active, so that focus and key delivery work as for a user.
struct ShownWindow {
    ShownWindow() {
        s = &testing::make_test_desktop_state();
        // Rescan asks this discovery, never the network.
        tabs = build_window(*s, {.discover = [](int) { return Result<devices::RendererList>{}; },
                                 .alive = {},
                                 .background_tasks = false});
        tab = s->window->findChild<MainTab*>();
        s->window->show();
        s->window->activateWindow();
        (void)QTest::qWaitForWindowActive(s->window);
    }
    ~ShownWindow() { s->window->hide(); }

    DesktopState* s = nullptr;
    QTabWidget* tabs = nullptr;
    MainTab* tab = nullptr;
};

// A cast that plays on a fake renderer, as far as the keys can tell: a session over a record
// with its control URL and the state word "Playing". The Pause the shortcut sends is counted there.
struct PlayingOn {
    PlayingOn(DesktopState& s, FakeRenderer& renderer) : s(s) {
        auto record = soapcalls::make_cast_record();
        record->av_transport_control_url = renderer.control_url();
        std::lock_guard lk(s.fields_mu);
        s.session = cast::CastSession::over(record);
        s.queue = cast::CastQueue::of(s.session);
        s.set_state_under_lock("Playing");
    }
    ~PlayingOn() {
        std::lock_guard lk(s.fields_mu);
        s.session.reset();
        s.queue.reset();
        s.set_state_under_lock("");
    }
    DesktopState& s;
};

// Space on Play starts the cast; while it starts the button is disabled, yet the focus does not
// move on to "-" (where the next Space would lower the volume): it comes back to the button,
// and the next Space pauses.
TEST(MainKeys, FocusStaysWithPlayThroughTheStart) {
    ShownWindow w;
    FakeRenderer renderer("Focus TV");
    velza::testing::FixtureReply slow;
    slow.delay = std::chrono::milliseconds(700);
    renderer.on("Play", {slow, velza::testing::FixtureReply{}});
    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 1));
    {
        std::lock_guard lk(w.s->fields_mu);
        w.s->av_transport_control_url = renderer.control_url();
        w.s->av_transport_event_url = renderer.event_url();
        w.s->rendering_control_url = renderer.rendering_control_url();
    }
    media_chosen(*w.s, dir.path() + "/clip.mp4");
    QPushButton* play = w.s->play_pause_button;
    play->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == play; }));
    QTest::keyClick(play, Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return !play->isEnabled(); }));
    EXPECT_NE(QApplication::focusWidget(), w.tab->volume_down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return !renderer.requests("Play").empty(); }));
    std::shared_ptr<const soapcalls::CastRecord> record;
    {
        std::lock_guard lk(w.s->fields_mu);
        ASSERT_TRUE(w.s->session);
        record = w.s->session->record();
    }
    (void)FakeRenderer::notify(record->callback_url, "uuid:fake-sid-1",
                               FakeRenderer::last_change_body("PLAYING"), 0);
    ASSERT_TRUE(wait_until([&] { return play->isEnabled() && play->text() == "Pause"; }));
    EXPECT_EQ(QApplication::focusWidget(), play) << "the focus is back on the button";
    // (GetVolume is the session's poll's as well: a press on "-" shows as its SetVolume.)
    EXPECT_TRUE(renderer.requests("SetVolume").empty()) << "no Space reached the volume";
    QTest::keyClick(play, Qt::Key_Space);
    EXPECT_TRUE(wait_until([&] { return !renderer.requests("Pause").empty(); })) << "Space pauses";
    stop_action(*w.s);
}

TEST(MainKeys, SpaceAndEnterStayWithTheControlThatUsesThem) {
    ShownWindow w;
    FakeRenderer renderer("Keys TV");
    PlayingOn playing(*w.s, renderer);
    struct Case {
        const char* name;
        QWidget* focus;
        Qt::Key key;
        bool reaches_playback;
    };
    w.tab->media_from_url->setChecked(false);
    int rescans = 0;
    QObject::connect(w.tab->rescan_button, &QPushButton::clicked, [&] { ++rescans; });
    const Case cases[] = {
        {"Space on a check box", w.tab->loop_selected, Qt::Key_Space, false},
        {"Enter on a check box", w.tab->custom_subs, Qt::Key_Return, false},
        {"Space on a button", w.tab->rescan_button, Qt::Key_Space, false},
        {"Enter on a button", w.tab->rescan_button, Qt::Key_Return, false},
        {"Space in the renderer list", w.s->device_list, Qt::Key_Space, false},
        {"P in the renderer list (a search)", w.s->device_list, Qt::Key_P, false},
        {"P on a button", w.tab->rescan_button, Qt::Key_P, true},
        {"Space on the tab bar", w.tabs->tabBar(), Qt::Key_Space, true},
        {"P on the tab bar", w.tabs->tabBar(), Qt::Key_P, true},
    };
    std::size_t pauses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.focus->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == c.focus; }));
        const bool loop_before = w.tab->loop_selected->isChecked();
        const bool subs_before = w.tab->custom_subs->isChecked();
        const int clicks_before = rescans;
        QTest::keyClick(c.focus, c.key);
        if (c.reaches_playback) {
            ASSERT_TRUE(wait_until([&] { return renderer.requests("Pause").size() == pauses + 1; }))
                << "the shortcut pauses the cast";
            ++pauses;
            continue;
        }
        QThread::msleep(300);
        QApplication::processEvents();
        EXPECT_EQ(renderer.requests("Pause").size(), pauses) << "the control kept the key";
        if (c.focus == w.tab->loop_selected) {
            EXPECT_NE(w.tab->loop_selected->isChecked(), loop_before) << "the box toggles";
        } else if (c.focus == w.tab->custom_subs) {
            EXPECT_TRUE(wait_until([&] { return w.tab->custom_subs->isChecked() != subs_before; }))
                << "Enter toggles the focused box";
        } else if (c.focus == w.tab->rescan_button) {
            EXPECT_TRUE(wait_until([&] { return rescans == clicks_before + 1; }))
                << "the focused button is pressed";
            // The Rescan button comes back once its search is done.
            EXPECT_TRUE(wait_until([&] { return w.tab->rescan_button->isEnabled(); }));
        }
    }
    // Typing the URL: every letter and space is text.
    w.tab->media_from_url->setChecked(true);
    w.s->media_text->setFocus();
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == w.s->media_text; }));
    QTest::keyClicks(w.s->media_text, "p s");
    QThread::msleep(300);
    QApplication::processEvents();
    EXPECT_EQ(w.s->media_text->text(), "p s");
    EXPECT_EQ(renderer.requests("Pause").size(), pauses);
    // Enter in the URL field casts it (here to no renderer: Play's own answer says so).
    testing::drop_dialogs(w.s->window);
    {
        std::lock_guard lk(w.s->fields_mu);
        w.s->av_transport_control_url.clear();
    }
    const std::string state = w.s->state_under_lock();
    w.s->set_state_under_lock("");
    QTest::keyClick(w.s->media_text, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] {
        const auto texts = testing::dialog_texts(w.s->window);
        return !texts.empty() && texts.front() == "please select a device";
    })) << "Enter started Play";
    w.s->set_state_under_lock(state);
    testing::drop_dialogs(w.s->window);
    w.tab->media_from_url->setChecked(false);
}

// Tab walks the controls row by row, and left to right within a row.
TEST(MainKeys, TabOrderFollowsTheScreen) {
    ShownWindow w;
    w.tab->custom_subs->setChecked(true);  // the subtitle chooser takes part
    // The seek slider and the volume slider take part as they do during a cast.
    w.s->position_bar->show_position(std::chrono::seconds(5), std::chrono::seconds(100));
    show_volume_level(40, *w.s);
    w.s->window->resize(900, 700);
    QApplication::processEvents();

    std::vector<QWidget*> order;
    QWidget* first = w.tab->media_chooser;
    QWidget* at = first;
    do {
        if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisible() &&
            w.tab->isAncestorOf(at)) {
            order.push_back(at);
        }
        at = at->nextInFocusChain();
    } while (at != first && order.size() < 100);
    // Choosers, preview, two clear buttons, five boxes less Transcode without ffmpeg, four
    // playback buttons (Stop waits for a cast), Rescan and the list.
    ASSERT_GE(order.size(), 15u);
    EXPECT_EQ(order.front(), w.tab->media_chooser);
    EXPECT_EQ(order.back(), w.s->device_list);
    EXPECT_NE(std::find(order.begin(), order.end(), w.s->position_bar->slider()), order.end());

    for (std::size_t i = 1; i < order.size(); ++i) {
        const QRect a(order[i - 1]->mapTo(w.tab, QPoint(0, 0)), order[i - 1]->size());
        const QRect b(order[i]->mapTo(w.tab, QPoint(0, 0)), order[i]->size());
        const bool same_row = b.top() < a.bottom() && a.top() < b.bottom();
        SCOPED_TRACE(order[i - 1]->accessibleName().toStdString() + " -> " +
                     order[i]->accessibleName().toStdString());
        if (same_row) {
            EXPECT_GT(b.left(), a.left()) << "left to right within a row";
        } else {
            EXPECT_GE(b.top(), a.bottom()) << "the next row is lower";
        }
    }
    w.tab->custom_subs->setChecked(false);
}

// The controls in the window's Tab order, each control that takes the focus by Tab, with the seek
// and volume sliders shown as during a cast and the subtitle chooser taking part.
std::vector<QWidget*> tab_chain(ShownWindow& w) {
    w.tab->custom_subs->setChecked(true);
    w.s->position_bar->show_position(std::chrono::seconds(5), std::chrono::seconds(100));
    show_volume_level(40, *w.s);
    w.s->window->resize(900, 700);
    QApplication::processEvents();
    std::vector<QWidget*> order;
    QWidget* first = w.tab->media_chooser;
    QWidget* at = first;
    do {
        if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisible() &&
            w.tab->isAncestorOf(at)) {
            order.push_back(at);
        }
        at = at->nextInFocusChain();
    } while (at != first && order.size() < 100);
    return order;
}

// What the window shows of a control and a little around it (a focus frame may be drawn just
// outside), in device pixels.
QImage shot_of(const ShownWindow& w, QWidget* control) {
    const QRect r(control->mapTo(w.s->window, QPoint(0, 0)), control->size());
    return w.s->window->grab(r.adjusted(-3, -3, 3, 3))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Every control shows that it has the keyboard focus: its pixels with the focus differ from its
// pixels while another control has it, by at least half its outline's worth of them.
void expect_focus_shows_in_the_theme(const char* theme) {
    ShownWindow w;
    set_app_theme(ThemeChoice{QString::fromLatin1(theme)});
    const auto order = tab_chain(w);
    ASSERT_GE(order.size(), 15u);
    // Styles draw the focus once it moved by the keyboard (the window remembers that until a
    // mouse click): one Tab first, as a keyboard user's.
    order.front()->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(order.front(), Qt::Key_Tab);
    ASSERT_TRUE(w.s->window->testAttribute(Qt::WA_KeyboardFocusChange));
    for (QWidget* control : order) {
        const std::string name = control->accessibleName().isEmpty()
                                     ? control->metaObject()->className()
                                     : control->accessibleName().toStdString();
        SCOPED_TRACE(name);
        QWidget* other = control == order.front() ? order.back() : order.front();
        other->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        const QImage without = shot_of(w, control);
        control->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), control);
        EXPECT_TRUE(control->hasFocus()) << "the window is active";
        const QImage with = shot_of(w, control);
        ASSERT_EQ(with.size(), without.size());
        int changed = 0;
        for (int y = 0; y < with.height(); ++y) {
            for (int x = 0; x < with.width(); ++x) {
                changed += with.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
            }
        }
        const int outline = with.width() + with.height();
        EXPECT_GE(changed, outline) << "the focus barely shows (" << changed << " pixels of "
                                    << with.width() << "x" << with.height() << ")";
    }
    w.tab->custom_subs->setChecked(false);
}

// In the forced themes (the default one follows the system's palette, which is one of them here).
void expect_focus_shows_on_every_control() {
    testing::app();
    for (const char* theme : {"Light", "Dark"}) {
        SCOPED_TRACE(theme);
        expect_focus_shows_in_the_theme(theme);
    }
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
}

TEST(MainKeys, FocusShowsOnEveryControlAtScaleOneAndTwo) {
    if (std::getenv("VELZA_GUI_FOCUS_CHILD") != nullptr) {
        expect_focus_shows_on_every_control();
        return;
    }
    expect_focus_shows_on_every_control();
    // The scale is read when the application starts: scale 2 in a process of its own.
    velza::testing::TempDir dir;
    const auto r = velza::testing::shell(
        "env VELZA_GUI_FOCUS_CHILD=1 QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen TMPDIR=" +
        dir.path() + " " + velza::testing::self_path() +
        " --gtest_filter=MainKeys.FocusShowsOnEveryControlAtScaleOneAndTwo 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(MainKeys, EveryButtonHasANameAndATooltip) {
    ShownWindow w;
    // The search goes through all levels of the window, so a button added on any page is held to
    // this rule too.
    for (QAbstractButton* b : w.s->window->findChildren<QAbstractButton*>()) {
        if (qobject_cast<QTabBar*>(b->parentWidget()) != nullptr) {
            continue;  // the tab bar's own scroll arrows
        }
        SCOPED_TRACE(b->text().toStdString() + " / " + b->objectName().toStdString());
        // The visible text serves as the name when no accessible name is set. The tooltip has no
        // such fallback.
        const QString name = b->accessibleName().isEmpty() ? b->text() : b->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << "an accessible name";
        EXPECT_FALSE(b->toolTip().isEmpty()) << "a tooltip";
    }
    // Without Loop Selected the next file is chosen but not played, so the tooltip has to name
    // that box as well.
    EXPECT_TRUE(w.tab->auto_next->toolTip().contains("next file"));
    EXPECT_TRUE(w.tab->auto_next->toolTip().contains("Loop Selected"));
}

TEST(MainKeys, MuteButtonNameFollowsItsState) {
    ShownWindow w;
    EXPECT_EQ(w.s->mute_button->accessibleName(), "Mute");
    EXPECT_EQ(w.s->mute_button->toolTip(), "Mute");
    // The start state is "Mute", so the three words cover the change in both directions.
    for (const char* word : {"Unmute", "Mute", "Unmute"}) {
        set_mute_unmute_view(word, *w.s);
        EXPECT_EQ(w.s->mute_button->accessibleName(), word);
        EXPECT_EQ(w.s->mute_button->toolTip(), word);
        // The button shows no text, so the accessible name and the tooltip are all that tells its
        // state in words.
        EXPECT_TRUE(w.s->mute_button->text().isEmpty());
    }
    set_play_pause_view("Pause", *w.s);
    EXPECT_EQ(w.s->play_pause_button->accessibleName(), "Pause");
    // Only the beginning is compared, so the tooltip may say more after the word.
    EXPECT_TRUE(w.s->play_pause_button->toolTip().startsWith("Pause"));
    set_play_pause_view("Play", *w.s);
    EXPECT_EQ(w.s->play_pause_button->accessibleName(), "Play");
}

TEST(MainKeys, EscapeClosesTheImagePreview) {
    auto [s, tab] = testing::build_main();
    velza::testing::TempDir dir;
    const std::string png = dir.path() + "/still.png";
    QImage img(32, 32, QImage::Format_RGB32);
    img.fill(Qt::blue);
    ASSERT_TRUE(img.save(QString::fromStdString(png)));
    media_chosen(*s, png);
    previewmedia(*s);
    QWidget* shown = nullptr;
    // The preview is a top-level window of its own and is found by its title, the base name of the
    // file.
    ASSERT_TRUE(wait_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == "still.png") {
                shown = w;
            }
        }
        return shown != nullptr;
    }));
    // A QPointer turns null when the widget is deleted, so the check accepts a preview that is
    // deleted as well as one that is only hidden. A plain pointer could dangle here.
    QPointer<QWidget> alive(shown);
    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return alive.isNull() || !alive->isVisible(); }));
}

// A discovery that holds its answer until the test lets it go.
struct HeldDiscovery {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    devices::RendererList answer;

    Discovery fn() {
        return [this](int) -> Result<devices::RendererList> {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
            return answer;
        };
    }
    void let(devices::RendererList a) {
        std::lock_guard lk(mu);
        answer = std::move(a);
        release = true;
        cv.notify_all();
    }
    void hold() {
        std::lock_guard lk(mu);
        release = false;
    }
};

TEST(MainKeys, ListSaysSearchingThenNoneFoundAndRescanFindsThem) {
    HeldDiscovery disc;
    auto [s, tab] =
        testing::build_main({.discover = disc.fn(), .alive = {}, .background_tasks = false});
    auto ctx = tab->devices;
    auto* view = ctx->view;
    EXPECT_EQ(view->placeholder(), kSearchingText) << "before the first search ends";

    // Released before the fill starts, so this first search cannot block.
    disc.let({});
    startup_fill(ctx);
    ASSERT_TRUE(wait_until([&] { return view->placeholder().startsWith(kNoRenderersText); }));
    EXPECT_TRUE(view->placeholder().contains("same network"));
    EXPECT_TRUE(tab->rescan_button->isEnabled());

    FakeRenderer renderer("Found Later");
    // Must come before the click. Otherwise release would still be true and the rescan would end
    // at once with the earlier empty answer.
    disc.hold();
    tab->rescan_button->click();
    // Checked without waiting: the click itself must set the text and disable the button, and the
    // held search cannot end in between.
    EXPECT_EQ(view->placeholder(), kSearchingText) << "while the rescan runs";
    EXPECT_FALSE(tab->rescan_button->isEnabled());
    disc.let({{"Found Later", renderer.description_url()}});
    ASSERT_TRUE(wait_until([&] { return ctx->model->rowCount() == 1; }));
    // Waited for apart from the row, since the list may be filled before the button comes back.
    EXPECT_TRUE(wait_until([&] { return tab->rescan_button->isEnabled(); }));
    EXPECT_EQ(ctx->model->data(ctx->model->index(0), Qt::DisplayRole).toString(), "Found Later");
}

}  // namespace
}  // namespace velza::gui
