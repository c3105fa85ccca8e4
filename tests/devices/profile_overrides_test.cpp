// A user's renderer overrides: a table of good and bad files (every fault names the file, its
// line and the key), which section a renderer takes, what it changes of the matched profile, and
// the installed override as profile_for applies it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/profile_overrides.h"
#include "devices/renderer_profiles.h"
#include "tests/support/http_fixture.h"

namespace velza::devices {
namespace {

// Feeds override text and files through the parser, the file reader, the section lookup and the
// step that changes a profile. The early tests hand text straight to parse_profile_overrides, and
// this path is a label that must come back in the result and in error messages. Later tests go on
// from parsed entries to entry_for and apply, and then to install_profile_overrides, whose effect
// is seen through profile_for. The installed override is state of the whole process, so the last
// test removes it before it ends.
const std::string kPath = "/home/ann/.config/velza/overrides.conf";

TEST(ProfileOverrides, ReadsGoodFiles) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<OverrideEntry> entries;
    };
    // A renderer key keeps the spelling of the file, so UUID:ABC stays in upper case although it
    // is recognised as a UDN. Designated fields left out, such as profile, stand for their empty
    // defaults.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"only comments and blanks", "# nothing yet\n\n   ; nor here\n\t\n", {}},
        {"a UDN with a profile and a behaviour",
         "[uuid:5c863963-f2a2-491e-8b60-079cdadad147]\nprofile = samsung-tizen\nmetadata = "
         "minimal\n",
         {{.by_udn = true,
           .renderer = "uuid:5c863963-f2a2-491e-8b60-079cdadad147",
           .line = 1,
           .profile = "samsung-tizen",
           .behaviours = {{"metadata", "minimal", 3}}}}},
        {"a friendly name with blanks kept inside, CRLF lines, no final line feed",
         "[ Living Room TV ]\r\n  dlna-flags=off  \r\n\r\nsrt-res = never",
         {{.by_udn = false,
           .renderer = "Living Room TV",
           .line = 1,
           .behaviours = {{"dlna-flags", "off", 2}, {"srt-res", "never", 4}}}}},
        {"two sections, a UUID in upper case is a UDN too",
         "[UUID:ABC]\nprofile=kodi\n# the other one\n[Bedroom]\nprofile = generic\n",
         {{.by_udn = true, .renderer = "UUID:ABC", .line = 1, .profile = "kodi"},
          {.by_udn = false, .renderer = "Bedroom", .line = 4, .profile = "generic"}}},
        {"a section with nothing in it",
         "[Kitchen]\n",
         {{.by_udn = false, .renderer = "Kitchen", .line = 1}}},
        {"a name that is UTF-8",
         "[Télé du salon]\nset-next = on\n",
         {{.by_udn = false,
           .renderer = "Télé du salon",
           .line = 1,
           .behaviours = {{"set-next", "on", 2}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_profile_overrides(c.text, kPath);
        // Fatal on purpose: the lines below read through got, which holds no entries after a
        // failed parse.
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->path, kPath);
        EXPECT_EQ(got->entries, c.entries);
    }
}

// Messages are compared whole, so a change of wording in the parser, in set_behaviour or in the
// list of accepted values shows up here.
TEST(ProfileOverrides, RefusesBadFilesNamingFileLineAndKey) {
    // The shared start of the messages ends just before the line number, so each case goes on with
    // its number and the fault.
    const std::string at = "overrides file " + kPath + ", line ";
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // The number told is that of the faulty line, not of its section: the metdata case has a
    // comment, a header and a blank before it and so says 4. For a repeated section it is the
    // second header that is blamed, with the first one's line given in the text.
    const std::vector<Case> cases = {
        {"unknown profile", "[TV]\nprofile = samsng\n",
         at + "2: profile: no profile named \"samsng\""},
        {"unknown behaviour", "# mine\n[TV]\n\nmetdata = minimal\n",
         at + "4: unknown behaviour \"metdata\""},
        {"a value the behaviour cannot take", "[TV]\nmetadata = most\n",
         at + "2: metadata: \"most\" is not one of full, minimal, none"},
        {"a setting before any section", "dlna-flags = off\n[TV]\n",
         at + "1: \"dlna-flags = off\" stands before any [renderer] section"},
        {"no equals sign", "[TV]\nmetadata minimal\n", at + "2: no \"=\" in \"metadata minimal\""},
        {"empty key", "[TV]\n = on\n", at + "2: empty key"},
        {"empty section name", "[  ]\n", at + "1: [] names no renderer"},
        {"unclosed section", "[TV\n", at + "1: \"[TV\" has no closing \"]\""},
        {"the same name twice", "[TV]\n[Other]\n[TV]\n",
         at + "3: [TV] was given before, on line 1"},
        {"the same UDN twice, case aside", "[uuid:abc]\n[uuid:ABC]\n",
         at + "2: [uuid:ABC] was given before, on line 1"},
        {"profile twice", "[TV]\nprofile = kodi\nprofile = lg-webos\n",
         at + "3: profile given twice"},
        {"not UTF-8", "[TV]\nmetadata = \xff\n", at + "2: the line is not UTF-8 text"},
        // The first fault is the one told, even when a later line is worse.
        {"first fault wins", "[TV]\nseek-time = maybe\n[TV]\n",
         at + "2: seek-time: \"maybe\" is not one of on, off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_profile_overrides(c.text, kPath);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// Three outcomes must stay apart: a file that was read, a missing file, which is a success holding
// nothing, and a file that is there but cannot be used, which is an error.
TEST(ProfileOverrides, ReadsTheFileAndTakesAMissingOneAsNone) {
    velza::testing::TempDir dir;
    const std::string good = dir.write("good.conf", "[TV]\nprofile = kodi\n");
    const std::string bad = dir.write("bad.conf", "[TV]\nprofile = nope\n");
    // One byte over the limit. The text is a single long comment, which the parser would take, so
    // size alone is the ground for refusing it. The message expected below also pins the limit at
    // 65536.
    const std::string big = dir.write("big.conf", std::string(kMaxOverridesFile + 1, '#'));

    auto got = read_profile_overrides(good);
    ASSERT_TRUE(got) << got.error().message();
    // The outer result tells of errors and the inner optional of whether there was a file, hence
    // the two checks before the double dereference.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->path, good);
    ASSERT_EQ((*got)->entries.size(), 1u);

    auto missing = read_profile_overrides(dir.path() + "/none.conf");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_FALSE(missing->has_value());

    struct Case {
        std::string path;
        std::string message;
    };
    // Parse faults carry a line number, while faults of reading the file carry the reader's own
    // message after the prefix. That is why the path stands twice in the last two messages.
    const std::vector<Case> cases = {
        {bad, "overrides file " + bad + ", line 2: profile: no profile named \"nope\""},
        {big, "overrides file " + big + ": " + big + ": larger than 65536 bytes"},
        {dir.path(), "overrides file " + dir.path() + ": read " + dir.path() + ": is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_profile_overrides(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The name section stands first in the text and the UDN section second, so a lookup that took the
// first section to fit would give lg-webos in the second case instead of kodi.
TEST(ProfileOverrides, ARendererTakesTheSectionOfItsUdnElseOfItsName) {
    auto parsed = parse_profile_overrides(
        "[Living Room]\nprofile = lg-webos\n[uuid:AB-12]\nprofile = kodi\n", kPath);
    ASSERT_TRUE(parsed) << parsed.error().message();
    struct Case {
        std::string name;
        std::string udn;
        std::string profile;  // the section's, "" for none
    };
    // The empty name with the empty UDN must find nothing, so a renderer that tells neither gets
    // no section by accident.
    const std::vector<Case> cases = {
        {"Living Room", "uuid:other", "lg-webos"},
        {"Living Room", "uuid:ab-12", "kodi"},  // the UDN wins, case aside
        {"Bedroom", "uuid:AB-12", "kodi"},
        {"living room", "", ""},  // names are compared byte for byte
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.udn);
        // The lookup answers with a pointer, nullptr when no section fits, so the found case is
        // asserted before the entry is read.
        const auto* e = parsed->entry_for({.friendly_name = c.name, .udn = c.udn});
        if (c.profile.empty()) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->profile, c.profile);
        }
    }
}

TEST(ProfileOverrides, AppliesTheProfileThenTheBehavioursInFileOrder) {
    auto parsed = parse_profile_overrides(
        "[TV]\nmetadata = none\nprofile = sony-bravia\nmetadata = minimal\nset-next = on\n"
        "[Plain]\ndlna-pn = off\n",
        kPath);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The generic row stands in for whatever matching found, which makes it plain that sony-bravia
    // below comes from the file.
    const RendererProfile& matched = generic_profile();

    RendererProfile tv = parsed->apply(matched, {.friendly_name = "TV", .udn = "uuid:1"});
    const RendererProfile* sony = find_profile("sony-bravia");
    // Without this check a renamed catalogue row would end in a null dereference two lines down.
    ASSERT_NE(sony, nullptr);
    EXPECT_EQ(tv.name, "sony-bravia");
    EXPECT_EQ(tv.dlna_flags, sony->dlna_flags);     // the named profile's own behaviours stay
    EXPECT_EQ(tv.metadata, MetadataMode::Minimal);  // the later line wins
    EXPECT_TRUE(tv.set_next_safe);

    RendererProfile plain = parsed->apply(matched, {.friendly_name = "Plain", .udn = ""});
    EXPECT_EQ(plain.name, matched.name);  // no profile named: the matched one, changed
    EXPECT_FALSE(plain.dlna_profile_name);

    // A renderer without a section gets the matched profile back equal in all compared fields.
    EXPECT_EQ(parsed->apply(matched, {.friendly_name = "Other", .udn = ""}), matched);
}

// The steps build on each other: each install replaces what the one before left, so their order
// matters.
TEST(ProfileOverrides, InstalledFileIsWhatProfileForGives) {
    velza::testing::TempDir dir;
    const std::string good = dir.write("overrides.conf", "[Lab TV]\nmetadata = none\n");
    const std::string bad = dir.write("bad.conf", "[Lab TV]\nmetadata = nothing\n");
    const soapcalls::DeviceIdentity tv{.friendly_name = "Lab TV", .udn = "uuid:lab"};
    // Taken from match_profile, which the override does not touch, so it is the baseline for the
    // later checks that nothing is installed any more.
    const RendererProfile before = match_profile(tv);

    ASSERT_TRUE(install_profile_overrides(good));
    EXPECT_EQ(profile_for(tv).metadata, MetadataMode::None);
    EXPECT_EQ(profile_for({.friendly_name = "Other TV", .udn = ""}),
              match_profile({.friendly_name = "Other TV", .udn = ""}));

    // A bad file is told, and the catalogue goes on alone: the earlier file is dropped too.
    auto st = install_profile_overrides(bad);
    // The failed install still changes state: the none taken from the good file must be gone, as
    // the comparison with the baseline shows.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "overrides file " + bad +
                  ", line 2: metadata: \"nothing\" is not one of full, minimal, none");
    EXPECT_EQ(profile_for(tv), before);

    // Puts the good file back first; otherwise the missing file would have nothing to drop and the
    // next check would prove nothing.
    ASSERT_TRUE(install_profile_overrides(good));
    ASSERT_TRUE(install_profile_overrides(dir.path() + "/missing.conf"));
    EXPECT_EQ(profile_for(tv), before);
    // An empty path means no overrides file. It also leaves the process without an override for
    // tests that run later.
    ASSERT_TRUE(install_profile_overrides(""));
    EXPECT_EQ(profile_for(tv), before);
}

}  // namespace
}  // namespace velza::devices
