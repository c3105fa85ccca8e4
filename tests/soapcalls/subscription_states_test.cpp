// The per-subscription state records and the notification parser. The callback route drives
// these operations from many threads; here each rule is checked alone, as tables of steps.

#include <gtest/gtest.h>

#include "soapcalls/cast_record.h"
#include "tests/support/fake_renderer.h"

namespace velza::soapcalls {
namespace {

const char* kZombie = "zombie callbacks, we should ignore those";

enum class Op { Create, Delete, Update, SetStop };

struct Step {
    Op op;
    std::string id;
    std::string first, second;  // for Update
    bool updated = false;       // what Update returns
    // After the step, for `id`:
    bool present;      // stop_ends_cast succeeds
    bool flag;         // its value (true for an absent ID)
    std::string prev;  // stored texts when present
    std::string next;
};

void run_steps(CastRecord& record, const std::vector<Step>& steps) {
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        switch (s.op) {
            case Op::Create:
                record.add_subscription_state(s.id);
                break;
            case Op::Delete:
                record.remove_subscription_state(s.id);
                break;
            case Op::Update:
                EXPECT_EQ(record.update_subscription_state(s.first, s.second, s.id), s.updated);
                break;
            case Op::SetStop:
                record.let_stop_end_cast(s.id);
                break;
        }
        auto flag = record.stop_ends_cast(s.id);
        EXPECT_EQ(flag.has_value(), s.present);
        if (flag) {
            EXPECT_EQ(*flag, s.flag);
        } else {
            EXPECT_EQ(flag.error().message(), kZombie);
        }
        const auto snap = record.subscriptions();
        auto it = snap.states.find(s.id);
        EXPECT_EQ(it != snap.states.end(), s.present) << "the snapshot knows what the record knows";
        if (it != snap.states.end()) {
            EXPECT_EQ(it->second.previous_state, s.prev);
            EXPECT_EQ(it->second.new_state, s.next);
            EXPECT_EQ(it->second.stop_ends_cast, s.flag);
        }
    }
}

TEST(States, LifecycleOfOneSubscription) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Case> cases = {
        {"first STOPPED is swallowed, PLAYING then STOPPED ends",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::SetStop, "a", "", "", false, true, true, "", ""},
          {Op::Update, "a", "Play,Stop", "PLAYING", true, true, true, "Play,Stop", "PLAYING"},
          {Op::Update, "a", "Play", "STOPPED", true, true, true, "Play", "STOPPED"},
          {Op::Delete, "a", "", "", false, false, true, "", ""}}},
        {"PLAYING first sets the flag",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Update, "a", "Stop,Pause", "PLAYING", true, true, false, "Stop,Pause", "PLAYING"},
          {Op::SetStop, "a", "", "", false, true, true, "Stop,Pause", "PLAYING"}}},
        {"an empty text stores nothing",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Update, "a", "", "PLAYING", false, true, false, "", ""},
          {Op::Update, "a", "Play", "", false, true, false, "", ""},
          {Op::Update, "a", "", "", false, true, false, "", ""}}},
        {"a second create starts afresh",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Update, "a", "Play", "PLAYING", true, true, false, "Play", "PLAYING"},
          {Op::SetStop, "a", "", "", false, true, true, "Play", "PLAYING"},
          {Op::Create, "a", "", "", false, true, false, "", ""}}},
        {"unknown IDs change nothing",
         {{Op::Update, "x", "Play", "PLAYING", false, false, true, "", ""},
          {Op::SetStop, "x", "", "", false, false, true, "", ""},
          {Op::Delete, "x", "", "", false, false, true, "", ""}}},
        {"after delete the ID is a zombie",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Delete, "a", "", "", false, false, true, "", ""},
          {Op::Update, "a", "Play", "PLAYING", false, false, true, "", ""},
          {Op::SetStop, "a", "", "", false, false, true, "", ""}}},
        {"IDs are kept apart",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Create, "b", "", "", false, true, false, "", ""},
          {Op::SetStop, "b", "", "", false, true, true, "", ""},
          {Op::Update, "a", "Play", "TRANSITIONING", true, true, false, "Play", "TRANSITIONING"},
          {Op::Delete, "b", "", "", false, false, true, "", ""},
          {Op::Update, "a", "Play", "PAUSED_PLAYBACK", true, true, false, "Play",
           "PAUSED_PLAYBACK"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = make_cast_record();
        run_steps(*record, c.steps);
    }
}

TEST(EventNotifyParser, ReadsActionsAndState) {
    struct Case {
        const char* name;
        std::string body;
        std::string actions, state;
    };
    const std::string inner =
        R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/AVT/"><InstanceID val="0">)"
        R"(<TransportState val="PLAYING"/><CurrentTransportActions val="Pause,Stop"/>)"
        R"(</InstanceID></Event>)";
    std::vector<Case> cases = {
        {"prefixed",
         R"(<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>)" +
             inner + "</LastChange></e:property></e:propertyset>",
         "Pause,Stop", "PLAYING"},
        {"without prefixes",
         "<propertyset><property><LastChange>" + inner + "</LastChange></property></propertyset>",
         "Pause,Stop", "PLAYING"},
        {"declarations before the root and inside LastChange",
         R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:x"><e:property>)"
         R"(<LastChange><?xml version="1.0" encoding="UTF-8"?>)" +
             inner + "</LastChange></e:property></e:propertyset>",
         "Pause,Stop", "PLAYING"},
        {"other elements and attributes are skipped",
         R"(<propertyset a="1"><property><Other/><LastChange><Event><InstanceID val="0">)"
         R"(<Volume val="3"/><TransportState x="y" val="STOPPED"/></InstanceID></Event>)"
         R"(</LastChange></property></propertyset>)",
         "", "STOPPED"},
        {"no LastChange", "<propertyset><property><Foo/></property></propertyset>", "", ""},
        {"empty root", "<e:propertyset xmlns:e=\"urn:x\"/>", "", ""},
        {"the last value present wins",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<TransportState val="PLAYING"/></InstanceID><InstanceID val="1">)"
         R"(<TransportState val="STOPPED"/><CurrentTransportActions val="Play"/>)"
         R"(</InstanceID></Event></LastChange></property></propertyset>)",
         "Play", "STOPPED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_event_notification(c.body);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->first, c.actions);
        EXPECT_EQ(got->second, c.state);
    }
}

TEST(EventNotifyParser, TheFakeRenderersBodyOnceUnescaped) {
    std::string body = testing::FakeRenderer::last_change_body("PAUSED_PLAYBACK", "Play,Stop");
    // The callback route replaces the character references before parsing.
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
        for (std::size_t at; (at = body.find(from)) != std::string::npos;) {
            body.replace(at, std::string_view(from).size(), to);
        }
    }
    auto got = parse_event_notification(body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, "Play,Stop");
    EXPECT_EQ(got->second, "PAUSED_PLAYBACK");
}

TEST(EventNotifyParser, RefusesWhatIsNotAPropertySet) {
    for (const char* body : {"<html><body>hi</body></html>", "", "not xml at all",
                             "<propertyset><property>", "<e:Envelope xmlns:e=\"u\"/>"}) {
        SCOPED_TRACE(body);
        auto got = parse_event_notification(body);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with("EventNotifyParser unmarshal error: "))
            << got.error().message();
    }
}

}  // namespace
}  // namespace velza::soapcalls
