// Volume and mute against a scripted fake renderer: the steps, the errors, the mute button's view
// and the poll with its five-failure rule.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>

#include "internal/gui/actions.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;

FixtureReply soap_reply(const std::string& action, const std::string& inner) {
    FixtureReply r;
    r.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
    r.body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
        R"(<s:Body><u:)" +
        action + R"(Response xmlns:u="urn:schemas-upnp-org:service:RenderingControl:1">)" + inner +
        "</u:" + action + "Response></s:Body></s:Envelope>";
    return r;
}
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
        std::string want;
    };
    const Case cases[] = {
        {"50", true, "51"},
        {"50", false, "49"},
        {"0", false, "0"},
        {"100", true, "100"},
        // A renderer's largest int must not overflow the step: read as the top of the range.
        {"2147483647", true, "100"},
        {"2147483647", false, "99"}};
    for (const auto& c : cases) {
        record.clear();
        record.on("GetVolume",
                  {soap_reply("GetVolume", "<CurrentVolume>" + c.current + "</CurrentVolume>")});
        volume_action(*s, c.up);
        EXPECT_EQ(sent("SetVolume", "DesiredVolume"), std::vector<std::string>{c.want})
            << c.current << (c.up ? " up" : " down");
    }
    // The volume went to the chosen renderer without a cast being made for it.
    std::lock_guard lk(s->fields_mu);
    EXPECT_FALSE(s->session);
}

TEST_F(VolumeTest, VolumeErrors) {
    record.on("GetVolume", {failing()});
    volume_action(*s, true);
    EXPECT_EQ(last_dialog(), "could not get the volume levels");
    EXPECT_TRUE(record.requests("SetVolume").empty());

    record.on("GetVolume", {soap_reply("GetVolume", "<CurrentVolume>7</CurrentVolume>")});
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
        record.on("GetMute", {soap_reply("GetMute", "<CurrentMute>" + c.value + "</CurrentMute>")});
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
    record.on("GetMute", {soap_reply("GetMute", "<CurrentMute>0</CurrentMute>")});
    mute_poll_tick(*s, failures);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velza::gui
