// Volume and mute against a scripted fake renderer: the steps inside the renderer's range, the
// errors, the mute button's view, the poll with its five-failure rule, and the one mute poll a
// second during a cast.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <thread>

#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::TempDir;

// The renderer hangs up without answering: every call fails in sending.
FixtureReply failing() {
    FixtureReply r;
    r.hang_up = true;
    return r;
}

class VolumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_url = record.rendering_control_url();
    }
    std::string last_dialog() {
        wait_until([&] { return !dialog_texts(s->window).empty(); }, 2000);
        auto all = dialog_texts(s->window);
        testing::drop_dialogs(s->window);
        return all.empty() ? "" : all.back();
    }
    std::vector<std::string> sent(const std::string& key, const std::string& element) {
        std::vector<std::string> out;
        for (const auto& r : record.requests(key)) {
            const auto open = "<" + element + ">";
            auto a = r.body.find(open);
            auto b = r.body.find("</" + element + ">");
            if (a != std::string::npos && b != std::string::npos) {
                out.push_back(r.body.substr(a + open.size(), b - a - open.size()));
            }
        }
        return out;
    }

    FakeRenderer record{"Volume TV"};
    DesktopState* s = nullptr;
};

TEST_F(VolumeTest, NoRendererChosen) {
    {
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_url.clear();
    }
    for (auto action :
         {+[](DesktopState& x) { volume_action(x, true); },
          +[](DesktopState& x) { volume_action(x, false); },
          +[](DesktopState& x) { mute_action(x); }, +[](DesktopState& x) { unmute_action(x); }}) {
        action(*s);
        EXPECT_EQ(last_dialog(), "please select a device");
    }
    EXPECT_TRUE(record.requests().empty());
}

TEST_F(VolumeTest, VolumeSteps) {
    struct Case {
        std::string current;
        bool up;
        std::vector<std::string> sent;  // nothing at either end of the range
        std::string shown;              // the level read back beside the buttons
    };
    const Case cases[] = {
        // Steps of 5 percent of the range: halving takes ten presses, not fifty.
        {"50", true, {"55"}, "Volume 50"},
        {"50", false, {"45"}, "Volume 50"},
        {"3", false, {"0"}, "Volume 3"},
        {"98", true, {"100"}, "Volume 98"},
        {"0", false, {}, "Volume 0"},
        {"100", true, {}, "Volume 100"},
        // A renderer's largest int must not overflow the step: read as the top of the range.
        {"2147483647", true, {}, "Volume 100"},
        {"2147483647", false, {"95"}, "Volume 100"}};
    for (const auto& c : cases) {
        record.clear();
        record.on("GetVolume",
                  {FakeRenderer::action_answer(
                      "GetVolume", "<CurrentVolume>" + c.current + "</CurrentVolume>")});
        volume_action(*s, c.up);
        EXPECT_EQ(sent("SetVolume", "DesiredVolume"), c.sent)
            << c.current << (c.up ? " up" : " down");
        EXPECT_TRUE(wait_until([&] {
            return s->volume_level_label->text().toStdString() == c.shown;
        })) << s->volume_level_label->text().toStdString();
    }
    // The volume went to the chosen renderer without a cast being made for it.
    std::lock_guard lk(s->fields_mu);
    EXPECT_FALSE(s->session);
}

// Without a cast the steps keep to the range the chosen renderer states in its service
// description, which is read once for that renderer.
TEST_F(VolumeTest, VolumeStepsKeepToTheRenderersRange) {
    record.serve_document("/RenderingControl/scpd.xml", FakeRenderer::volume_scpd(0, 150));
    {
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_scpd_url = record.base_url() + "/RenderingControl/scpd.xml";
        s->chosen.reset();
    }
    struct Case {
        std::string current;
        bool up;
        std::vector<std::string> sent;
        std::string shown;
    };
    const Case cases[] = {
        // A step is 5 percent of 150, rounded: 8.
        {"100", true, {"108"}, "Volume 100"},  {"149", true, {"150"}, "Volume 149"},
        {"150", true, {}, "Volume 150"},       {"180", true, {}, "Volume 150"},
        {"180", false, {"142"}, "Volume 150"}, {"0", false, {}, "Volume 0"},
    };
    std::size_t description_reads = 0;
    for (const auto& c : cases) {
        record.clear();
        record.on("GetVolume",
                  {FakeRenderer::action_answer(
                      "GetVolume", "<CurrentVolume>" + c.current + "</CurrentVolume>")});
        volume_action(*s, c.up);
        EXPECT_EQ(sent("SetVolume", "DesiredVolume"), c.sent)
            << c.current << (c.up ? " up" : " down");
        EXPECT_TRUE(wait_until([&] {
            return s->volume_level_label->text().toStdString() == c.shown;
        })) << c.current
            << ": " << s->volume_level_label->text().toStdString();
        description_reads += record.requests("GET").size();
    }
    EXPECT_EQ(description_reads, 1u) << "read on the first step, kept for the others";
    auto chosen = chosen_renderer(*s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->volume_range(), (cast::VolumeRange{0, 150}));
}

// A renderer that keeps the level it is sent and goes to 150: the level beside the buttons
// follows each press up to the top, and the top press sends nothing, without a cast (the
// chosen renderer's range) and during one (the session's).
TEST_F(VolumeTest, TheLevelShownFollowsStepsUpToTheTopOfTheRange) {
    record.serve_document("/RenderingControl/scpd.xml", FakeRenderer::volume_scpd(0, 150));
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 1));
    {
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_scpd_url = record.base_url() + "/RenderingControl/scpd.xml";
        s->chosen.reset();
        s->av_transport_control_url = record.control_url();
        s->av_transport_event_url = record.event_url();
    }
    media_chosen(*s, dir.path() + "/clip.mp4");
    auto shown = [&] { return s->volume_level_label->text().toStdString(); };
    for (bool casting : {false, true}) {
        SCOPED_TRACE(casting ? "during a cast" : "without a cast");
        if (casting) {
            play_action(*s);
            std::shared_ptr<cast::CastSession> session;
            {
                std::lock_guard lk(s->fields_mu);
                session = s->session;
            }
            ASSERT_TRUE(session);
            ASSERT_TRUE(wait_until([&] { return session->volume_range().max == 150; }, 5000))
                << "the session reads the range once it plays";
        }
        // The slider's level, then steps of 8 (5 percent of 150) up to the top.
        set_volume_action(*s, 140);
        EXPECT_TRUE(wait_until([&] { return shown() == "Volume 140"; })) << shown();
        record.clear();
        for (const char* want : {"Volume 148", "Volume 150", "Volume 150"}) {
            volume_action(*s, true);
            EXPECT_TRUE(wait_until([&] { return shown() == want; })) << shown() << " for " << want;
        }
        EXPECT_EQ(sent("SetVolume", "DesiredVolume"), (std::vector<std::string>{"148", "150"}));
        stop_action(*s);
    }
}

// The slider spans the renderer's range and shows its level as soon as the renderer is chosen,
// before any press; a key on it moves one step (5 percent of the range) and sends it; a level
// changed on the TV's remote shows within a poll; "Muted" stands in words beside the icon.
TEST_F(VolumeTest, TheSliderShowsAndFollowsTheRenderersLevel) {
    auto built = testing::build_main();
    DesktopState* w = built.screen;
    record.serve_document("/RenderingControl/scpd.xml", FakeRenderer::volume_scpd(0, 150));
    record.on("GetVolume",
              {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>60</CurrentVolume>")});
    auto services = cast::read_renderer_services(record.description_url());
    ASSERT_TRUE(services);
    adopt_renderer(built.tab->devices, {"Volume TV", record.description_url()}, *services);
    QSlider* slider = w->volume_slider;
    ASSERT_TRUE(wait_until([&] { return slider->isEnabled() && slider->value() == 60; }))
        << slider->value();
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 150);
    EXPECT_EQ(slider->singleStep(), 8);
    EXPECT_EQ(w->volume_level_label->text().toStdString(), "Volume 60");
    EXPECT_TRUE(record.requests("SetVolume").empty()) << "showing the level sends nothing";

    record.clear();
    slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    ASSERT_TRUE(wait_until([&] { return !record.requests("SetVolume").empty(); }));
    EXPECT_EQ(sent("SetVolume", "DesiredVolume"), std::vector<std::string>{"68"});

    // Changed on the TV: the poll shows it, on the slider and in words.
    record.on("GetVolume",
              {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>30</CurrentVolume>")});
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>1</CurrentMute>")});
    int failures = 0;
    mute_poll_tick(*w, failures);
    EXPECT_TRUE(wait_until([&] { return slider->value() == 30; })) << slider->value();
    EXPECT_EQ(w->volume_level_label->text().toStdString(), "Volume 30");
    EXPECT_TRUE(wait_until([&] { return w->muted_label->text() == "Muted"; }));
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    mute_poll_tick(*w, failures);
    EXPECT_TRUE(wait_until([&] { return w->muted_label->text().isEmpty(); }));
}

TEST_F(VolumeTest, VolumeErrors) {
    record.on("GetVolume", {failing()});
    volume_action(*s, true);
    EXPECT_EQ(last_dialog(), "could not get the volume levels");
    EXPECT_TRUE(record.requests("SetVolume").empty());

    record.on("GetVolume",
              {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>7</CurrentVolume>")});
    record.on("SetVolume", {failing()});
    volume_action(*s, true);
    EXPECT_EQ(last_dialog(), "could not send volume action");
}

TEST_F(VolumeTest, MuteThenUnmuteFollowsTheButton) {
    mute_action(*s);
    EXPECT_EQ(sent("SetMute", "DesiredMute"), std::vector<std::string>{"1"});
    EXPECT_EQ(mute_view_shown(*s), "Unmute");
    mute_action(*s);  // the button shows "muted": this press unmutes
    EXPECT_EQ(sent("SetMute", "DesiredMute"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(mute_view_shown(*s), "Mute");

    record.on("SetMute", {failing()});
    mute_action(*s);
    EXPECT_EQ(last_dialog(), "could not send mute action");
    EXPECT_EQ(mute_view_shown(*s), "Mute") << "the icon stays on failure";
    unmute_action(*s);
    EXPECT_EQ(last_dialog(), "could not send mute action");
}

TEST_F(VolumeTest, PollFollowsTheRenderer) {
    int failures = 0;
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {{"1", "Unmute"},  {"0", "Mute"},   {"2", "Mute"},
                          {"true", "Mute"}, {"1", "Unmute"}, {"", "Unmute"}};
    for (const auto& c : cases) {
        record.on("GetMute", {FakeRenderer::action_answer(
                                 "GetMute", "<CurrentMute>" + c.value + "</CurrentMute>")});
        mute_poll_tick(*s, failures);
        EXPECT_EQ(mute_view_shown(*s), c.want) << "CurrentMute " << c.value;
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(VolumeTest, FiveFailedPollsDropTheURL) {
    int failures = 0;
    record.on("GetMute", {failing()});
    for (int i = 1; i <= 5; ++i) {
        mute_poll_tick(*s, failures);
        EXPECT_EQ(failures, i);
        std::lock_guard lk(s->fields_mu);
        EXPECT_FALSE(s->rendering_control_url.empty()) << "after " << i << " failures";
    }
    const auto queries = record.requests("GetMute").size();
    mute_poll_tick(*s, failures);
    EXPECT_EQ(failures, 0);
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_TRUE(s->rendering_control_url.empty());
    }
    EXPECT_EQ(record.requests("GetMute").size(), queries) << "idle from then on";
    volume_action(*s, true);
    EXPECT_EQ(last_dialog(), "please select a device");

    // A success in between resets the count.
    {
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_url = record.rendering_control_url();
    }
    for (int i = 0; i < 4; ++i) {
        mute_poll_tick(*s, failures);
    }
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    mute_poll_tick(*s, failures);
    EXPECT_EQ(failures, 0);
}

// During a cast the session asks the renderer's mute state and level once a second already; the
// window's own poll rests, so that the renderer gets one GetMute and one GetVolume a second and
// not two, and the button follows what the session heard. Without a cast the window's poll asks
// again.
TEST_F(VolumeTest, OneMutePollASecondDuringACast) {
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 1));
    {
        std::lock_guard lk(s->fields_mu);
        s->av_transport_control_url = record.control_url();
        s->av_transport_event_url = record.event_url();
    }
    media_chosen(*s, dir.path() + "/clip.mp4");
    auto poll = poll_mute_state(*s);
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>1</CurrentMute>")});
    // GetMute (and GetVolume) requests heard over a few whole seconds.
    double volume_asks = 0;
    auto asked_per_second = [&](int seconds) {
        const auto before = record.requests("GetMute").size();
        const auto volume_before = record.requests("GetVolume").size();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        volume_asks =
            static_cast<double>(record.requests("GetVolume").size() - volume_before) / seconds;
        return static_cast<double>(record.requests("GetMute").size() - before) / seconds;
    };

    play_action(*s);
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_TRUE(s->session) << "the cast started";
    }
    EXPECT_TRUE(wait_until([&] { return mute_view_shown(*s) == "Unmute"; }, 5000))
        << "the button shows what the session's poll read";
    const double during = asked_per_second(4);
    EXPECT_GE(during, 0.5) << "the session asks";
    EXPECT_LE(during, 1.25) << "and the window does not ask as well";
    EXPECT_GE(volume_asks, 0.5) << "the session reads the level too";
    EXPECT_LE(volume_asks, 1.25) << "and the window does not read it as well";

    stop_action(*s);
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    EXPECT_TRUE(wait_until([&] { return mute_view_shown(*s) == "Mute"; }, 5000))
        << "after the cast the window's own poll follows the renderer again";
    const double after = asked_per_second(3);
    EXPECT_GE(after, 0.5);
    EXPECT_LE(after, 1.34);
    poll->stop();
}

// A renderer that events its RenderingControl: during a cast, a level or mute state changed on
// its remote moves the slider, the level beside it and the mute view as soon as the event comes.
// Once the events have told the level nobody polls it (the GetVolume count stands still), so
// what the window shows came by the event.
TEST_F(VolumeTest, DuringACastTheRenderersEventsMoveTheControlsAtOnce) {
    record.send_volume_events();
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 10));
    {
        std::lock_guard lk(s->fields_mu);
        s->av_transport_control_url = record.control_url();
        s->av_transport_event_url = record.event_url();
        s->rendering_control_event_url = record.rendering_control_event_url();
    }
    media_chosen(*s, dir.path() + "/clip.mp4");
    play_action(*s);
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_TRUE(s->session) << "the cast started";
    }
    ASSERT_TRUE(record.wait_for_volume_events(1, std::chrono::seconds(5))) << "subscribed";
    EXPECT_EQ(record.requests("RenderingControl SUBSCRIBE").size(), 1u);

    const auto level_asked = record.requests("GetVolume").size();
    record.remote_control(35, std::nullopt);
    EXPECT_TRUE(wait_until([&] { return s->volume_slider->value() == 35; }, 5000))
        << s->volume_slider->value();
    EXPECT_EQ(s->volume_level_label->text().toStdString(), "Volume 35");
    record.remote_control(std::nullopt, true);
    EXPECT_TRUE(wait_until([&] { return s->muted_label->text() == "Muted"; }, 5000));
    EXPECT_EQ(mute_view_shown(*s), "Unmute");
    EXPECT_EQ(record.requests("GetVolume").size(), level_asked) << "no poll read the level";
    EXPECT_TRUE(record.requests("SetVolume").empty()) << "following sends nothing back";
    EXPECT_TRUE(record.requests("SetMute").empty());

    stop_action(*s);
    EXPECT_TRUE(wait_until(
        [&] { return record.requests("RenderingControl UNSUBSCRIBE").size() == 1; }, 5000));
}

// Another renderer chosen while a cast plays on the first: its volume keeps to its own range, not
// the cast's, and the window's poll shows its mute state, not the one the cast's session reads.
TEST_F(VolumeTest, ARendererChosenMidCastIsAskedAsWithoutACast) {
    record.serve_document("/RenderingControl/scpd.xml", FakeRenderer::volume_scpd(0, 150));
    FakeRenderer other{"Other TV"};
    other.on("GetVolume",
             {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>100</CurrentVolume>")});
    other.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    record.on("GetMute", {FakeRenderer::action_answer("GetMute", "<CurrentMute>1</CurrentMute>")});
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 1));
    {
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_scpd_url = record.base_url() + "/RenderingControl/scpd.xml";
        s->chosen.reset();
        s->av_transport_control_url = record.control_url();
        s->av_transport_event_url = record.event_url();
    }
    media_chosen(*s, dir.path() + "/clip.mp4");
    auto poll = poll_mute_state(*s);
    play_action(*s);
    std::shared_ptr<cast::CastSession> session;
    {
        std::lock_guard lk(s->fields_mu);
        session = s->session;
    }
    ASSERT_TRUE(session);
    ASSERT_TRUE(wait_until([&] { return session->volume_range().max == 150; }, 5000));
    EXPECT_TRUE(wait_until([&] { return mute_view_shown(*s) == "Unmute"; }, 5000));

    {
        // As choosing a renderer in the list sets them (its description gives no range).
        std::lock_guard lk(s->fields_mu);
        s->rendering_control_url = other.rendering_control_url();
        s->rendering_control_scpd_url = other.base_url() + "/RenderingControl/scpd.xml";
        s->chosen.reset();
    }
    EXPECT_TRUE(wait_until([&] { return mute_view_shown(*s) == "Mute"; }, 5000))
        << "the window's poll follows the renderer now chosen";
    volume_action(*s, true);  // at 100, the top of its 0-100
    EXPECT_TRUE(other.requests("SetVolume").empty()) << "nothing past its own top";
    EXPECT_FALSE(other.requests("GetVolume").empty());
    stop_action(*s);
    poll->stop();
}

}  // namespace
}  // namespace velza::gui
