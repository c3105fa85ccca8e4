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

using testing::dialogTexts;
using testing::waitUntil;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;

FixtureReply soapReply(const std::string& action, const std::string& inner) {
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
        auto built = testing::buildMain();
        s = built.screen;
        std::lock_guard lk(s->fieldsMu);
        s->renderingControlURL = tv.rendering_control_url();
    }
    std::string lastDialog() {
        waitUntil([&] { return !dialogTexts(s->Current).empty(); }, 2000);
        auto all = dialogTexts(s->Current);
        testing::dropDialogs(s->Current);
        return all.empty() ? "" : all.back();
    }
    std::vector<std::string> sent(const std::string& key, const std::string& element) {
        std::vector<std::string> out;
        for (const auto& r : tv.requests(key)) {
            const auto open = "<" + element + ">";
            auto a = r.body.find(open);
            auto b = r.body.find("</" + element + ">");
            if (a != std::string::npos && b != std::string::npos) {
                out.push_back(r.body.substr(a + open.size(), b - a - open.size()));
            }
        }
        return out;
    }

    FakeRenderer tv{"Volume TV"};
    NewScreen* s = nullptr;
};

TEST_F(VolumeTest, NoRendererChosen) {
    {
        std::lock_guard lk(s->fieldsMu);
        s->renderingControlURL.clear();
    }
    for (auto action :
         {+[](NewScreen& x) { volumeAction(x, true); },
          +[](NewScreen& x) { volumeAction(x, false); }, +[](NewScreen& x) { muteAction(x); },
          +[](NewScreen& x) { unmuteAction(x); }}) {
        action(*s);
        EXPECT_EQ(lastDialog(), "please select a device");
    }
    EXPECT_TRUE(tv.requests().empty());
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
        tv.clear();
        tv.on("GetVolume",
              {soapReply("GetVolume", "<CurrentVolume>" + c.current + "</CurrentVolume>")});
        volumeAction(*s, c.up);
        EXPECT_EQ(sent("SetVolume", "DesiredVolume"), std::vector<std::string>{c.want})
            << c.current << (c.up ? " up" : " down");
    }
    std::lock_guard lk(s->fieldsMu);
    ASSERT_TRUE(s->tvdata) << "the minimal record is made";
    EXPECT_EQ(s->tvdata->RenderingControlURL, tv.rendering_control_url());
    EXPECT_TRUE(s->tvdata->ControlURL.empty());
}

TEST_F(VolumeTest, VolumeErrors) {
    tv.on("GetVolume", {failing()});
    volumeAction(*s, true);
    EXPECT_EQ(lastDialog(), "could not get the volume levels");
    EXPECT_TRUE(tv.requests("SetVolume").empty());

    tv.on("GetVolume", {soapReply("GetVolume", "<CurrentVolume>7</CurrentVolume>")});
    tv.on("SetVolume", {failing()});
    volumeAction(*s, true);
    EXPECT_EQ(lastDialog(), "could not send volume action");
}

TEST_F(VolumeTest, MuteThenUnmuteFollowsTheButton) {
    muteAction(*s);
    EXPECT_EQ(sent("SetMute", "DesiredMute"), std::vector<std::string>{"1"});
    EXPECT_EQ(muteViewShown(*s), "Unmute");
    muteAction(*s);  // the button shows "muted": this press unmutes
    EXPECT_EQ(sent("SetMute", "DesiredMute"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(muteViewShown(*s), "Mute");

    tv.on("SetMute", {failing()});
    muteAction(*s);
    EXPECT_EQ(lastDialog(), "could not send mute action");
    EXPECT_EQ(muteViewShown(*s), "Mute") << "the icon stays on failure";
    unmuteAction(*s);
    EXPECT_EQ(lastDialog(), "could not send mute action");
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
        tv.on("GetMute", {soapReply("GetMute", "<CurrentMute>" + c.value + "</CurrentMute>")});
        checkMuteTick(*s, failures);
        EXPECT_EQ(muteViewShown(*s), c.want) << "CurrentMute " << c.value;
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(VolumeTest, FiveFailedPollsDropTheURL) {
    int failures = 0;
    tv.on("GetMute", {failing()});
    for (int i = 1; i <= 5; ++i) {
        checkMuteTick(*s, failures);
        EXPECT_EQ(failures, i);
        std::lock_guard lk(s->fieldsMu);
        EXPECT_FALSE(s->renderingControlURL.empty()) << "after " << i << " failures";
    }
    const auto queries = tv.requests("GetMute").size();
    checkMuteTick(*s, failures);
    EXPECT_EQ(failures, 0);
    {
        std::lock_guard lk(s->fieldsMu);
        EXPECT_TRUE(s->renderingControlURL.empty());
    }
    EXPECT_EQ(tv.requests("GetMute").size(), queries) << "idle from then on";
    volumeAction(*s, true);
    EXPECT_EQ(lastDialog(), "please select a device");

    // A success in between resets the count.
    {
        std::lock_guard lk(s->fieldsMu);
        s->renderingControlURL = tv.rendering_control_url();
    }
    for (int i = 0; i < 4; ++i) {
        checkMuteTick(*s, failures);
    }
    tv.on("GetMute", {soapReply("GetMute", "<CurrentMute>0</CurrentMute>")});
    checkMuteTick(*s, failures);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velza::gui
