// The per-subscription state records and the notification parser. The callback route drives
// these operations from many threads; here each rule is checked alone, as tables of steps.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "soapcalls/cast_record.h"
#include "tests/support/fake_renderer.h"

namespace velza::soapcalls {
namespace {

// The exact text stop_ends_cast must give for an ID the record does not hold. run_steps compares
// the whole message, so a change of wording there has to be made here as well.
const char* kZombie = "zombie callbacks, we should ignore those";

// Each value stands for one CastRecord call in run_steps. The switch there has no default, so a
// value added here needs a case of its own; without one the step would change nothing and only the
// checks after it would run.
enum class Op { Create, Delete, Update, SetStop };

using Text = std::optional<std::string>;  // nullopt: a variable the notification leaves out
// Kept apart from "" because the two mean different things: an Update with kOut leaves the stored
// text as it was, while one with "" overwrites it with an empty text.
const Text kOut = std::nullopt;

// The tables fill this by position, and three bools stand side by side, so swapping or inserting a
// field compiles while shifting the meaning of every row. Operations other than Update leave
// first, second and updated unread; their rows fill them with "" and false.
struct Step {
    Op op;
    std::string id;
    Text first, second;    // for Update: the actions and the state a notification carries
    bool updated = false;  // what Update returns
    // After the step, for `id`:
    bool present;      // stop_ends_cast succeeds
    // Compared only when the ID is found. In the rows where present is false, the value merely
    // fills the position.
    bool flag;         // its value (true for an absent ID)
    // Despite the names, these are not an older and a newer value of one text: prev is checked
    // against the stored transport_actions and next against the stored transport_state.
    std::string prev;  // stored texts when present
    std::string next;
};

// Plays the steps in order against one record, so each builds on what the earlier ones left. After
// each step the record is asked in two ways, by stop_ends_cast and by the snapshot, and both must
// agree with the row. The checks are EXPECTs, so a failed step does not end the run; read the
// first failure first, since later ones may follow from it.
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
                // The result tells whether the ID is known, not whether a text changed: the row
                // that leaves out both variables for "a" still expects true, while any Update for
                // "x" expects false. Volume and mute stay empty, so only the transport's variables
                // are at work.
                EXPECT_EQ(
                    record.update_subscription_state(EventChanges{.transport_actions = s.first,
                                                                  .transport_state = s.second,
                                                                  .volume = {},
                                                                  .mute = {}},
                                                     s.id),
                    s.updated);
                break;
            case Op::SetStop:
                record.let_stop_end_cast(s.id);
                break;
        }
        // Only the ID named by the step is looked at. To show that a step on "b" left "a" alone, a
        // table needs a later step on "a", as the case with two IDs has.
        auto flag = record.stop_ends_cast(s.id);
        EXPECT_EQ(flag.has_value(), s.present);
        if (flag) {
            EXPECT_EQ(*flag, s.flag);
        } else {
            EXPECT_EQ(flag.error().message(), kZombie);
        }
        // The snapshot is held in a local because the iterator found below points into it and has
        // to stay valid through the last check.
        const auto snap = record.subscriptions();
        auto it = snap.states.find(s.id);
        EXPECT_EQ(it != snap.states.end(), s.present) << "the snapshot knows what the record knows";
        if (it != snap.states.end()) {
            EXPECT_EQ(it->second.transport_actions, s.prev);
            EXPECT_EQ(it->second.transport_state, s.next);
            EXPECT_EQ(it->second.stop_ends_cast, s.flag);
        }
    }
}

// Here the operations are separate: update_subscription_state stores texts, let_stop_end_cast
// raises the flag and remove_subscription_state forgets the ID. An Update with PLAYING leaves the
// flag false until SetStop, and one with STOPPED leaves the subscription in place until Delete.
// The notification test below covers take_event, which joins these into one decision.
TEST(States, LifecycleOfOneSubscription) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the second-create case, "a" holds Play, PLAYING and a raised flag when Create comes
    // again; the row then expects empty texts and a lowered flag. Adding an ID already there
    // therefore replaces its state instead of keeping it.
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
        // Renderers send only what changed (Kodi: a TransportState alone, or an AVTransportURI
        // change with neither): what a notification leaves out keeps its last value.
        {"a variable left out keeps its last value",
         {{Op::Create, "a", "", "", false, true, false, "", ""},
          {Op::Update, "a", kOut, "PLAYING", true, true, false, "", "PLAYING"},
          {Op::Update, "a", "Play,Stop", kOut, true, true, false, "Play,Stop", "PLAYING"},
          {Op::Update, "a", kOut, kOut, true, true, false, "Play,Stop", "PLAYING"},
          {Op::Update, "a", "", "PAUSED_PLAYBACK", true, true, false, "", "PAUSED_PLAYBACK"}}},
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
        // A new record for each case, because nearly all of them use the ID "a" and what one case
        // stored would otherwise be seen by the next.
        auto record = make_cast_record();
        run_steps(*record, c.steps);
    }
}

// The callback route's rules for one notification, taken in one step: partial events, the
// renderer's own STOPPED, the initial event (SEQ 0) and SEQs that come late.
TEST(States, NotificationsAsRenderersSendThem) {
    // The first three fields go into take_event and the rest is what must hold afterwards. Once
    // flag is nullopt the loop skips the kept texts, so the empty strings in those rows are not
    // compared with anything.
    struct Note {
        Text actions, state;
        std::optional<std::uint32_t> seq;
        EventVerdict verdict;
        std::optional<bool> flag;  // afterwards; nullopt: the subscription is forgotten
        std::string actions_kept, state_kept;
    };
    using V = EventVerdict;
    // One name for two meanings in the rows: in the third position the notification came without a
    // SEQ, in the fifth the subscription is gone.
    const auto none = std::nullopt;
    struct Case {
        const char* name;
        std::vector<Note> notes;
    };
    // PLAYING raises the flag, TRANSITIONING does not. A STOPPED that meets a lowered flag is
    // RenderersOwn: it raises the flag and its texts are not stored, which is why the first row of
    // many cases keeps "" and "". A STOPPED that meets a raised flag is Ended and the ID is
    // forgotten, so in the first case SEQ 5 finds it Unknown. The first event numbered 0 is
    // RenderersOwn even after an unnumbered PLAYING, but after SEQ 1 it is Stale and changes
    // nothing.
    const std::vector<Case> cases = {
        {"gmediarender: every variable in every event, SEQ in order",
         {{"Play", "STOPPED", 0, V::RenderersOwn, true, "", ""},
          {"Stop", "TRANSITIONING", 1, V::Taken, true, "Stop", "TRANSITIONING"},
          {"Pause,Stop,Seek", "PLAYING", 2, V::Taken, true, "Pause,Stop,Seek", "PLAYING"},
          {"Play,Stop", "PAUSED_PLAYBACK", 3, V::Taken, true, "Play,Stop", "PAUSED_PLAYBACK"},
          {"Play", "STOPPED", 4, V::Ended, none, "", ""},
          {"Play", "PLAYING", 5, V::Unknown, none, "", ""}}},
        {"Kodi: only what changed",
         {{"Play", "STOPPED", 0, V::RenderersOwn, true, "", ""},
          {kOut, kOut, 1, V::Taken, true, "", ""},  // AVTransportURI alone
          {kOut, "PLAYING", 2, V::Taken, true, "", "PLAYING"},
          {"Pause,Stop,Seek", kOut, 3, V::Taken, true, "Pause,Stop,Seek", "PLAYING"},
          {kOut, "PAUSED_PLAYBACK", 4, V::Taken, true, "Pause,Stop,Seek", "PAUSED_PLAYBACK"},
          {kOut, "PLAYING", 5, V::Taken, true, "Pause,Stop,Seek", "PLAYING"},
          {kOut, "STOPPED", 6, V::Ended, none, "", ""}}},
        {"Kodi: the first event is PLAYING, so the next STOPPED ends",
         {{kOut, "PLAYING", 0, V::Taken, true, "", "PLAYING"},
          {kOut, "STOPPED", 1, V::Ended, none, "", ""}}},
        {"an event that changes neither leaves the flag unarmed",
         {{kOut, kOut, 0, V::Taken, false, "", ""},
          {kOut, "STOPPED", 1, V::RenderersOwn, true, "", ""}}},
        {"the initial event never ends the cast, even when it comes after others",
         {{kOut, "PLAYING", none, V::Taken, true, "", "PLAYING"},
          {"Play", "STOPPED", 0, V::RenderersOwn, true, "", "PLAYING"},
          {kOut, "STOPPED", 1, V::Ended, none, "", ""}}},
        {"a renderer that numbers every event 0: only the first is the initial one",
         {{"Play", "STOPPED", 0, V::RenderersOwn, true, "", ""},
          {kOut, "PLAYING", 0, V::Taken, true, "", "PLAYING"},
          {kOut, "PAUSED_PLAYBACK", 0, V::Taken, true, "", "PAUSED_PLAYBACK"},
          {"Play", "STOPPED", 0, V::Ended, none, "", ""}}},
        {"a second STOPPED numbered 0 ends the cast",
         {{"Play", "STOPPED", 0, V::RenderersOwn, true, "", ""},
          {"Play", "STOPPED", 0, V::Ended, none, "", ""}}},
        {"a SEQ lower than one taken is acknowledged and ignored",
         {{"Pause", "PLAYING", 2, V::Taken, true, "Pause", "PLAYING"},
          {"Play", "STOPPED", 0, V::Stale, true, "Pause", "PLAYING"},
          {"Play", "PAUSED_PLAYBACK", 1, V::Stale, true, "Pause", "PLAYING"},
          {"Play", "PAUSED_PLAYBACK", 3, V::Taken, true, "Play", "PAUSED_PLAYBACK"},
          {"Play", "STOPPED", 2, V::Stale, true, "Play", "PAUSED_PLAYBACK"},
          {"Play", "STOPPED", 4, V::Ended, none, "", ""}}},
        {"a late initial STOPPED arms nothing",
         {{"Stop", "TRANSITIONING", 1, V::Taken, false, "Stop", "TRANSITIONING"},
          {"Play", "STOPPED", 0, V::Stale, false, "Stop", "TRANSITIONING"},
          {"Pause", "PLAYING", 2, V::Taken, true, "Pause", "PLAYING"}}},
        {"the same SEQ again is taken again",
         {{kOut, "PLAYING", 1, V::Taken, true, "", "PLAYING"},
          {kOut, "PAUSED_PLAYBACK", 1, V::Taken, true, "", "PAUSED_PLAYBACK"}}},
        {"SEQ wraps from 4294967295 to 1",
         {{kOut, "PLAYING", 4294967295u, V::Taken, true, "", "PLAYING"},
          {kOut, "PAUSED_PLAYBACK", 1, V::Taken, true, "", "PAUSED_PLAYBACK"},
          {kOut, "PLAYING", 4294967294u, V::Stale, true, "", "PAUSED_PLAYBACK"},
          {kOut, "PLAYING", 2, V::Taken, true, "", "PLAYING"}}},
        {"without SEQ every notification counts, in the order it is handled",
         {{kOut, "PLAYING", 5, V::Taken, true, "", "PLAYING"},
          {kOut, "PAUSED_PLAYBACK", none, V::Taken, true, "", "PAUSED_PLAYBACK"},
          {kOut, "STOPPED", none, V::Ended, none, "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Subscriptions is used directly, without a CastRecord around it. The ID is added before
        // the first notification, so each case starts from empty texts, a lowered flag and no SEQ
        // taken.
        Subscriptions subs;
        subs.add("a");
        int n = 0;
        for (const auto& note : c.notes) {
            SCOPED_TRACE("notification " + std::to_string(++n));
            // The hold is zero, so a row for a forgotten ID is answered without waiting. SEQs
            // accumulate over the rows: in the case that starts with 2, the late 0 is Stale and
            // the 1 after it is Stale too, which shows that an ignored SEQ does not lower the
            // newest one taken.
            EXPECT_EQ(subs.take_event("a",
                                      EventChanges{.transport_actions = note.actions,
                                                   .transport_state = note.state,
                                                   .volume = {},
                                                   .mute = {}},
                                      note.seq, std::chrono::milliseconds(0)),
                      note.verdict);
            auto flag = subs.stop_ends_cast("a");
            // An ASSERT, because *note.flag is read below and both sides must hold a value by
            // then.
            ASSERT_EQ(flag.has_value(), note.flag.has_value());
            if (!flag) {
                // Goes on instead of leaving the loop, so rows after the end of a cast still run
                // and can expect Unknown.
                continue;
            }
            EXPECT_EQ(*flag, *note.flag);
            // Copied out by value, since the snapshot is a temporary that is gone at the end of
            // this statement. The flag was found just above, so at() has an entry to return.
            const auto state = subs.snapshot().states.at("a");
            EXPECT_EQ(state.transport_actions, note.actions_kept);
            EXPECT_EQ(state.transport_state, note.state_kept);
        }
    }
}

// Kodi sends its initial event some microseconds before its answer to the SUBSCRIBE: a
// notification for an ID not known yet waits for the SUBSCRIBE in flight, and no longer.
TEST(States, ANotificationWaitsForTheSubscribeInFlight) {
    using namespace std::chrono_literals;
    // granted is used only when answered is true. In the case without an answer it names "k1", yet
    // that ID is not added, and the verdict has to be Unknown.
    struct Case {
        const char* name;
        bool in_flight;                      // a first SUBSCRIBE is on its way when the event comes
        std::optional<std::string> granted;  // the ID its answer brings (none: refused)
        bool answered;                       // the answer is read within the hold
        EventVerdict verdict;
    };
    // The event sent is STOPPED with SEQ 0, the first for its ID. RenderersOwn in the first case
    // thus shows that the notification waited, found the ID and was then judged by the usual
    // rules; in the other cases "k1" is not there when the wait is over.
    const Case cases[] = {
        {"the answer brings its ID", true, "k1", true, EventVerdict::RenderersOwn},
        {"the answer brings another ID", true, "other", true, EventVerdict::Unknown},
        {"the renderer refuses the SUBSCRIBE", true, std::nullopt, true, EventVerdict::Unknown},
        {"no answer within the hold", true, "k1", false, EventVerdict::Unknown},
        {"no SUBSCRIBE in flight", false, std::nullopt, false, EventVerdict::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subscriptions subs;
        if (c.in_flight) {
            // Must come before the thread starts. Otherwise the callback could find no SUBSCRIBE
            // in flight and answer Unknown at once.
            subs.first_subscribe_begins();
        }
        std::atomic<bool> answer_read{false};
        // A plain optional is enough here: the callback thread writes it and this thread reads it
        // only after join(). The flag decided has to be atomic, because it is read while the
        // callback may still be running.
        std::optional<EventVerdict> got;
        std::atomic<bool> decided{false};
        std::thread callback([&] {
            // With an answer coming, the hold is 10 s, so the answer after about 50 ms is what
            // ends the wait and not the time-out. Without one, 200 ms keeps the case short while
            // still letting the hold run out.
            got = subs.take_event("k1",
                                  EventChanges{.transport_actions = {},
                                               .transport_state = "STOPPED",
                                               .volume = {},
                                               .mute = {}},
                                  0, c.answered ? 10s : 200ms);
            decided = true;
        });
        if (c.answered) {
            // Long enough that the notification is waiting before the answer is read.
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(decided.load()) << "decided before the answer was read";
            // The ID is added before first_subscribe_ends is called. In the other order the
            // waiting notification could wake to find nothing in flight and no ID, and be judged
            // Unknown. A refusal skips the add and only ends the wait.
            if (c.granted) {
                subs.add(*c.granted);
            }
            answer_read = true;
            subs.first_subscribe_ends();
        }
        callback.join();
        // Ended only after the join, so the SUBSCRIBE counts as in flight for the whole hold and
        // the time-out alone lets the callback go.
        if (c.in_flight && !c.answered) {
            subs.first_subscribe_ends();
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.verdict);
        if (c.verdict == EventVerdict::RenderersOwn) {
            EXPECT_TRUE(answer_read.load());
            // The swallowed STOPPED must also have raised the flag, so that the next one ends the
            // cast. value_or(false) makes a missing subscription fail this check too.
            EXPECT_EQ(subs.stop_ends_cast("k1").value_or(false), true);
        }
    }
}

TEST(States, SeqNumbers) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::uint32_t> seq;
    };
    // Decimal digits with blanks around them are read; a sign, a hex prefix or trailing letters
    // are not. 4294967295 is the largest value 32 bits hold, and 4294967296 gives nullopt instead
    // of wrapping to 0, which would pass for an initial event. An unreadable header and an absent
    // one give the same result.
    const Case read[] = {
        {"0", 0u},          {"17", 17u},  {" 3 ", 3u},        {"4294967295", 4294967295u},
        {"4294967296", {}}, {"-1", {}},   {"+1", {}},         {"", {}},
        {"1a", {}},         {"0x10", {}}, {std::nullopt, {}},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(std::string(c.header.value_or("<none>")));
        EXPECT_EQ(event_seq(c.header), c.seq);
    }
    struct Order {
        std::uint32_t seq, newest;
        bool older;
    };
    // The rows fit a comparison by distance modulo 2^32, newest minus seq, with seq older when
    // that is from 1 to 2147483647. For 4294967295 against 1 the distance is 2, so it is older;
    // for 1 against 4294967295 it is 4294967294, so it is not. Equal numbers have distance 0 and
    // are not older, which is what lets a repeated SEQ be taken again.
    const Order orders[] = {
        {0, 1, true},
        {1, 2, true},
        {2, 2, false},
        {3, 2, false},
        {1, 4294967295u, false},  // after the wrap
        {4294967294u, 4294967295u, true},
        {4294967295u, 1, true},
        {0, 2147483647u, true},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(std::to_string(o.seq) + " against " + std::to_string(o.newest));
        EXPECT_EQ(seq_older(o.seq, o.newest), o.older);
    }
}

// The bodies hold LastChange as nested elements, with its character references already replaced. A
// variable left out must come back as nullopt, because that is what keeps its last value in the
// subscription.
TEST(EventNotifyParser, ReadsActionsAndState) {
    struct Case {
        const char* name;
        std::string body;
        Text actions, state;  // nullopt: the body leaves the variable out
    };
    // Shared by the cases that vary only what surrounds the event, so all of them must give the
    // same actions and state.
    const std::string inner =
        R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/AVT/"><InstanceID val="0">)"
        R"(<TransportState val="PLAYING"/><CurrentTransportActions val="Pause,Stop"/>)"
        R"(</InstanceID></Event>)";
    // Elements are matched whatever their prefix, and a second XML declaration inside LastChange
    // is tolerated though it is not well-formed there. Empty values differ by variable: val="" on
    // CurrentTransportActions gives "", an empty list that replaces the old one, while on
    // TransportState it gives nothing. With PLAYING in instance 0 and STOPPED in instance 1, the
    // later STOPPED is reported.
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
         kOut, "STOPPED"},
        {"no LastChange", "<propertyset><property><Foo/></property></propertyset>", kOut, kOut},
        {"empty root", "<e:propertyset xmlns:e=\"urn:x\"/>", kOut, kOut},
        // As Kodi sends them: only what changed.
        {"a TransportState alone",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<TransportState val="PLAYING"/></InstanceID></Event></LastChange></property>)"
         R"(</propertyset>)",
         kOut, "PLAYING"},
        {"an AVTransportURI change alone",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<AVTransportURI val="http://10.0.0.2:3500/clip.mp4"/></InstanceID></Event>)"
         R"(</LastChange></property></propertyset>)",
         kOut, kOut},
        {"actions alone, and an empty list is a list",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<CurrentTransportActions val=""/></InstanceID></Event></LastChange></property>)"
         R"(</propertyset>)",
         "", kOut},
        {"an empty or val-less TransportState names no state",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<TransportState val=""/><TransportState/></InstanceID></Event></LastChange>)"
         R"(</property></propertyset>)",
         kOut, kOut},
        {"an empty state does not hide an earlier one",
         R"(<propertyset><property><LastChange><Event><InstanceID val="0">)"
         R"(<TransportState val="PAUSED_PLAYBACK"/><TransportState val=""/></InstanceID>)"
         R"(</Event></LastChange></property></propertyset>)",
         kOut, "PAUSED_PLAYBACK"},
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
        // Optionals are compared here, so an expected nullopt does not match an empty string and
        // the two cannot be mixed up unnoticed.
        EXPECT_EQ(got->transport_actions, c.actions);
        EXPECT_EQ(got->transport_state, c.state);
    }
}

// A RenderingControl LastChange: the Master channel's Volume and Mute; other channels, and values
// that are no number or no boolean, tell nothing.
TEST(EventNotifyParser, ReadsTheMasterVolumeAndMute) {
    struct Case {
        const char* name;
        std::string instance;  // the elements inside InstanceID
        // Signed and not held to a range: the parser passes a level on as the renderer stated it,
        // so any limiting is up to its caller.
        std::optional<long long> volume;
        std::optional<bool> mute;
    };
    // Mute accepts 0 and 1 as well as words. A value that cannot be read gives nullopt, not 0 or
    // false, which would look like a real level or an unmuted renderer. Order matters only among
    // usable Master values: 250 followed by -4 gives -4, while the RF level 11 after the Master's
    // 60 leaves 60 in place.
    const std::vector<Case> cases = {
        {"both, as gmediarender sends them",
         R"(<Volume channel="Master" val="42"/><Mute channel="Master" val="0"/>)", 42, false},
        {"the level alone", R"(<Volume channel="Master" val="7"/>)", 7, std::nullopt},
        {"mute alone, muted", R"(<Mute channel="Master" val="1"/>)", std::nullopt, true},
        {"other channels are not the level shown",
         R"(<Volume channel="LF" val="10"/><Volume channel="Master" val="60"/>)"
         R"(<Volume channel="RF" val="11"/><Mute channel="LF" val="1"/>)",
         60, std::nullopt},
        {"no channel is the Master's", R"(<Volume val="33"/><Mute val="true"/>)", 33, true},
        {"UPnP booleans in words, any case", R"(<Mute channel="Master" val="No"/>)", std::nullopt,
         false},
        {"blanks around a value", R"(<Volume channel="Master" val=" 15 "/>)", 15, std::nullopt},
        {"a level past the range is told as stated",
         R"(<Volume channel="Master" val="250"/><Volume channel="Master" val="-4"/>)", -4,
         std::nullopt},
        {"no number, no boolean: nothing",
         R"(<Volume channel="Master" val="loud"/><Volume channel="Master"/>)"
         R"(<Mute channel="Master" val="maybe"/>)",
         std::nullopt, std::nullopt},
        {"the transport's variables only", R"(<TransportState val="PLAYING"/>)", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the elements inside InstanceID differ between cases. The parser gets the body alone
        // and is not told which service sent it, so one function serves both kinds of event.
        const std::string body =
            R"(<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>)"
            R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/"><InstanceID val="0">)" +
            c.instance + "</InstanceID></Event></LastChange></e:property></e:propertyset>";
        auto got = parse_event_notification(body);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->volume, c.volume);
        EXPECT_EQ(got->mute, c.mute);
    }
}

// Ties the fake renderer to the parser: if the body it builds stops being one the parser reads,
// this fails here, apart from any test that runs the whole callback route.
TEST(EventNotifyParser, TheFakeRenderersBodyOnceUnescaped) {
    std::string body = testing::FakeRenderer::last_change_body("PAUSED_PLAYBACK", "Play,Stop");
    // The callback route replaces the character references before parsing.
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
        // Each pass replaces one reference and searches again from the start; the loop ends
        // because every replacement shortens the body. The length comes from a string_view, as
        // from is a plain character pointer.
        for (std::size_t at; (at = body.find(from)) != std::string::npos;) {
            body.replace(at, std::string_view(from).size(), to);
        }
    }
    auto got = parse_event_notification(body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->transport_actions, "Play,Stop");
    EXPECT_EQ(got->transport_state, "PAUSED_PLAYBACK");
}

TEST(EventNotifyParser, RefusesWhatIsNotAPropertySet) {
    // Besides text that is no XML, the list has an unclosed propertyset, so the right root name is
    // not enough, and a well-formed document with another root. An empty but closed propertyset is
    // different: the test of actions and state expects it to parse and to carry nothing.
    for (const char* body : {"<html><body>hi</body></html>", "", "not xml at all",
                             "<propertyset><property>", "<e:Envelope xmlns:e=\"u\"/>"}) {
        SCOPED_TRACE(body);
        auto got = parse_event_notification(body);
        ASSERT_FALSE(got);
        // Only the prefix is pinned. The detail after it is left open and is printed when the
        // check fails.
        EXPECT_TRUE(got.error().message().starts_with("EventNotifyParser unmarshal error: "))
            << got.error().message();
    }
}

}  // namespace
}  // namespace velza::soapcalls
