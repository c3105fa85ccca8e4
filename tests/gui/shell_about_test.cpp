// The About tab and the version check against a local release page that redirects, answers
// plainly, is slow, or is not there at all.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/gui/about.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"
#include "tests/support/http_fixture.h"
#include "tests/support/taken_port.h"

namespace velza::gui {
namespace {

using testing::ShellTest;
using velza::testing::FixtureReply;
using velza::testing::HttpFixture;
using velza::testing::RecordedRequest;

// Builds the About tab on a fresh desktop state and reads back its text, layout and link colours,
// then drives check_version from start to dialog. The version tests go through run_check, which
// calls check_version on a worker thread while the test's own thread runs Qt events, and hands
// back what was seen as an Outcome. A promise ties the threads together: the page holds its answer
// until the GUI thread has seen the button disabled. about_window has to run before any check,
// because it fills in the button that the check disables and enables.
constexpr char kFetchError[] = "failed to get version info - check your internet connection";
// Expected when the program's own version is not a plain dotted number. That is decided before any
// request goes out, so this text never depends on the page's answer.
constexpr char kDevelError[] = "failed to get version info - on develop or non-compiled version";

TEST_F(ShellTest, AboutTextHasTheFixedLinesAndEndsWithTheVersion) {
    const QString md = about_markdown("1.13.0");
    const QStringList lines = md.split('\n');
    // Splitting at line feeds gives 16 entries: the 15 described by fixed, and the version at
    // index 15. The assertion must come first, since the lines below are read by index.
    ASSERT_EQ(lines.size(), 16);
    const char* fixed[] = {
        "",      "# Velza",
        "",      "Cast your media files to UPnP/DLNA Media Renderers and Smart TVs",
        "",      "---",
        "",      "## Author",
        nullptr,  // author line
        "",      "## License",
        nullptr,  // licence line
        "",      "## Version",
        ""};
    // A null entry marks a line whose wording is free, here indexes 8 and 11. Those two are
    // checked for their form further down, so a changed author or licence line doesn't break the
    // table.
    for (int i = 0; i < 15; ++i) {
        if (fixed[i] != nullptr) {
            EXPECT_EQ(lines[i].toStdString(), fixed[i]) << "line " << i + 1;
        }
    }
    EXPECT_TRUE(lines[8].contains(" - ") && lines[8].contains('@')) << lines[8].toStdString();
    EXPECT_FALSE(lines[11].isEmpty());
    EXPECT_EQ(lines[15], "1.13.0") << "the version follows directly, no line feed after it";
    EXPECT_FALSE(md.endsWith('\n'));
}

TEST_F(ShellTest, AboutTabRendersCentredMarkdownAndTheTwoButtons) {
    // check_version_button is null in a new desktop state and is set by about_window. Code that
    // uses the button has to come after the call on the next line.
    auto screen = make_desktop_state("2.0.1");
    QWidget* content = about_window(*screen);
    screen->window->setCentralWidget(content);
    screen->window->show();

    auto* text = content->findChild<QTextBrowser*>();
    ASSERT_NE(text, nullptr);
    QTextDocument* doc = text->document();
    std::vector<QTextBlock> blocks;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        // The alignment value can carry vertical flags too, so it is masked down to the horizontal
        // part before the comparison. Empty blocks are checked as well, though only blocks with
        // text are collected.
        EXPECT_EQ(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter)
            << "block: " << b.text().toStdString();
        if (!b.text().isEmpty()) {
            blocks.push_back(b);
        }
    }
    // The checks below index blocks.size() - 2. With fewer than two blocks that unsigned
    // subtraction would wrap around, so the test stops here if the text is too short.
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks.front().text(), "Velza");
    EXPECT_EQ(blocks.front().blockFormat().headingLevel(), 1);
    // The version sits in the block right after the "Version" heading, and is the last one.
    EXPECT_EQ(blocks.back().text(), "2.0.1");
    EXPECT_EQ(blocks[blocks.size() - 2].text(), "Version");
    EXPECT_EQ(blocks[blocks.size() - 2].blockFormat().headingLevel(), 2);
    EXPECT_TRUE(doc->toPlainText().contains(
        "Cast your media files to UPnP/DLNA Media Renderers and Smart TVs"));

    const auto buttons = content->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Github page");
    EXPECT_EQ(buttons[1]->text(), "Check version");
    // Ties the pointer in the desktop state to the second button on the tab, the one that the
    // version check disables and enables.
    EXPECT_EQ(screen->check_version_button, buttons[1]);
    // Side by side, centred in the width: equal room on both sides.
    QCoreApplication::processEvents();
    EXPECT_EQ(buttons[0]->geometry().top(), buttons[1]->geometry().top());
    EXPECT_LT(buttons[0]->geometry().right(), buttons[1]->geometry().left());
    const int left = buttons[0]->geometry().left();
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1. In a width of 400,
    // a button from 250 to 299 leaves 400 - 299 - 1 = 100 pixels. The tolerance of 2 below allows
    // for rounding in the layout.
    const int right = content->width() - buttons[1]->geometry().right() - 1;
    EXPECT_NEAR(left, right, 2);
    EXPECT_GT(buttons[0]->geometry().top(), text->geometry().top()) << "text above the buttons";
}

// The colour of the first link fragment of the About text; invalid when there is none.
QColor link_colour(QTextDocument* doc) {
    // A block is made of fragments that each have one character format, so the link is found by
    // walking the fragments of every block until one is an anchor.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isAnchor()) {
                return f.foreground().color();
            }
        }
    }
    // A default QColor is invalid, which lets the caller tell a missing link from a link of any
    // real colour.
    return {};
}

TEST_F(ShellTest, AboutLinksTakeTheColourOfTheThemeInForce) {
    auto screen = make_desktop_state("devel");
    QWidget* content = about_window(*screen);
    screen->window->setCentralWidget(content);
    screen->window->show();
    auto* text = content->findChild<QTextBrowser*>();
    ASSERT_TRUE(link_colour(text->document()).isValid()) << "the e-mail address is a link";
    // Dark comes twice so that the change is tested in both directions. A colour that was set once
    // and then kept would fail at the second or third step.
    for (const char* theme : {"Dark", "Light", "Dark"}) {
        SCOPED_TRACE(theme);
        set_app_theme(ThemeChoice{QString::fromUtf8(theme)});
        const QPalette want = std::string(theme) == "Dark" ? dark_palette() : light_palette();
        // The new colour need not be there when set_app_theme returns, so events are run until it
        // is. The document is fetched again on each try instead of being kept from before the
        // change.
        ASSERT_TRUE(testing::wait_until(
            [&] { return link_colour(text->document()) == want.color(QPalette::Link); }));
        // Rendering again keeps every block centred and the version last.
        for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) {
            EXPECT_EQ(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        }
        EXPECT_EQ(text->document()->lastBlock().text(), "devel");
    }
}

// Records every enabled change of a button, on the GUI thread.
class EnabledLog : public QObject {
  public:
    // The log doesn't own the button. Qt drops an event filter when the filter object is
    // destroyed, so the log may go before the button does.
    explicit EnabledLog(QPushButton* b) : button_(b) { b->installEventFilter(this); }
    std::vector<bool> changes;

  protected:
    // Qt sends EnabledChange after the state has changed, so isEnabled() already gives the new
    // value. Recording events also catches a disable and enable that both happen between two polls
    // of the button.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == button_ && e->type() == QEvent::EnabledChange) {
            changes.push_back(button_->isEnabled());
        }
        // Returning false passes the event on, so the button still repaints and behaves as it
        // would without the log.
        return false;
    }

  private:
    QPushButton* button_;
};

// Holds copies of what one check left behind, because the window, its dialogs and the page are
// gone once run_check returns. The defaults match no successful check: without a dialog the title
// and text stay empty and the icon stays NoIcon.
struct Outcome {
    std::string title;
    std::string text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<bool> enabled_changes;
    bool enabled_at_end = false;
    bool disabled_while_asked = false;
    std::size_t requests = 0;
    std::chrono::milliseconds took{0};
};

// Runs check_version on a thread of its own, as the button does, while the GUI thread keeps
// running its events; the release page (if any) answers with `reply`. The page's handler waits
// until the GUI thread has seen the button disabled, so the "disabled during the check" holds
// while the request is really in flight.
Outcome run_check(
    const std::string& version,
    std::function<FixtureReply(const RecordedRequest&, const std::string& base)> reply,
    bool with_server = true) {
    // The order of the locals matters. The screen is declared first and so outlives the log and
    // the page, and the page is destroyed before the base string, the flag and the promise that
    // its handler uses by reference.
    auto screen = make_desktop_state(version);
    QWidget* content = about_window(*screen);
    screen->window->setCentralWidget(content);
    // Attached before the worker starts, so the first recorded change is the check's own disabling
    // of the button.
    EnabledLog log(screen->check_version_button);

    std::promise<void> seen_disabled;
    auto seen = seen_disabled.get_future().share();
    std::atomic<bool> disabled_while_asked{false};
    std::string base;
    std::unique_ptr<HttpFixture> page;
    if (with_server) {
        page = std::make_unique<HttpFixture>([&, seen](const RecordedRequest& r) {
            // The wait is limited to 5 seconds, so a button that is never disabled gives a false
            // flag and a failed expectation instead of a test that hangs.
            disabled_while_asked =
                seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            return reply(r, base);
        });
        // The base URL is known only once the page is listening, so the handler holds a reference
        // to this string. It is set before the worker starts, and thus before the check can send a
        // request.
        base = page->base_url();
    } else {
        base = "http://127.0.0.1:" + std::to_string(velza::testing::refused_port());
    }

    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        check_version(*screen, base + "/releases/latest");
        done = true;
    });
    // A promise can be set only once, and a second set_value would throw. This flag limits the
    // polling below to one call and tells the code after the join whether it is still to be made.
    bool told = false;
    testing::wait_until(
        [&] {
            if (!told && !screen->check_version_button->isEnabled()) {
                seen_disabled.set_value();
                told = true;
            }
            return done.load();
        },
        10000);
    // Joined before any result is read, since the worker uses the screen and the base string by
    // reference. The time is taken right after the join and leaves out the wait for the dialog.
    worker.join();
    Outcome out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!told) {
        // If the button was never seen disabled, a handler may still be waiting for the promise.
        // Setting it now lets that handler finish at once instead of after its 5 seconds.
        seen_disabled.set_value();
    }
    // The worker may be done before the GUI thread has shown the dialog and enabled the button
    // again, so both are waited for before the results are copied.
    testing::wait_until([&] {
        return !testing::dialogs_of(screen->window).empty() &&
               screen->check_version_button->isEnabled();
    });
    const auto boxes = testing::dialogs_of(screen->window);
    EXPECT_EQ(boxes.size(), 1u) << "exactly one dialog per check";
    if (!boxes.empty()) {
        out.title = boxes[0]->windowTitle().toStdString();
        out.text = boxes[0]->text().toStdString();
        out.icon = boxes[0]->icon();
    }
    out.enabled_changes = log.changes;
    out.enabled_at_end = screen->check_version_button->isEnabled();
    out.disabled_while_asked = disabled_while_asked;
    // Without a page there is nothing to count, so the number stays 0.
    out.requests = page ? page->requests().size() : 0;
    return out;
}

FixtureReply answer(int status, std::string body = "", bool hang_up = false) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    r.hang_up = hang_up;
    return r;
}

// The location goes into the header just as given, so the tests can send relative, absolute and
// broken targets through the same helper.
FixtureReply redirect_to(int status, std::string location) {
    FixtureReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

TEST_F(ShellTest, CheckVersionReadsTheVersionFromTheFirstRedirect) {
    struct Case {
        const char* name;
        const char* version;
        int status;
        const char* location;  // "@" stands for the page's own base URL
        const char* want;      // information text
    };
    // Versions are compared as numbers with the dots taken out: 1.13.0 becomes 1130 and 1.14.0
    // becomes 1140, so a new version is reported. A relative target is resolved against
    // /releases/latest, so tag/v1.14.0 leads to /releases/tag/v1.14.0. The version is the last
    // part of the path, without a trailing slash, query or surrounding v.
    const Case cases[] = {
        {"newer release", "1.13.0", 302, "/releases/tag/v1.14.0", "New version: 1.14.0"},
        {"same release", "1.14.0", 302, "/releases/tag/v1.14.0", "No new version"},
        {"we are newer", "1.15.0", 302, "/releases/tag/v1.14.0", "No new version"},
        {"dot-free compare, 191 < 1100", "1.9.1", 301, "/releases/tag/v1.10.0",
         "New version: 1.10.0"},
        {"dot-free compare, 123 == 123", "1.2.3", 302, "/releases/tag/v12.3", "No new version"},
        {"absolute target", "1.13.0", 307, "@/x/tag/v1.14.0", "New version: 1.14.0"},
        {"target relative to the page", "1.13.0", 303, "tag/v1.14.0", "New version: 1.14.0"},
        {"every v at both ends trimmed", "1.13.0", 308, "/tag/vv1.14.0v", "New version: 1.14.0"},
        {"trailing slash", "1.13.0", 302, "/tag/v1.14.0/", "New version: 1.14.0"},
        {"query is not the path", "1.13.0", 302, "/tag/v1.14.0?from=latest", "New version: 1.14.0"},
        {"own version with blanks around", " 1.13.0\n", 302, "/tag/v1.14.0", "New version: 1.14.0"},
        {"signed own version", "+1.13.0", 302, "/tag/v1.14.0", "New version: 1.14.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run_check(c.version, [&](const RecordedRequest&, const std::string& base) {
            std::string loc = c.location;
            // The page's port is not known when the table is written. "@/x/tag/v1.14.0" becomes
            // the base URL followed by /x/tag/v1.14.0, while other targets are sent unchanged.
            if (loc.starts_with("@")) {
                loc = base + loc.substr(1);
            }
            return redirect_to(c.status, loc);
        });
        EXPECT_EQ(out.title, "Version checker");
        EXPECT_EQ(out.icon, QMessageBox::Information);
        EXPECT_EQ(out.text, c.want);
        EXPECT_EQ(out.requests, 1u) << "the redirect is not followed";
        EXPECT_TRUE(out.disabled_while_asked);
        EXPECT_TRUE(out.enabled_at_end);
        ASSERT_FALSE(out.enabled_changes.empty());
        // Only the first and the last change are fixed: disabled at the start, enabled at the end.
        // Repeated changes in between would not fail the test.
        EXPECT_FALSE(out.enabled_changes.front());
        EXPECT_TRUE(out.enabled_changes.back());
    }
}

TEST_F(ShellTest, CheckVersionShowsTheFetchErrorForEveryPageFault) {
    struct Case {
        const char* name;
        std::function<FixtureReply()> reply;
    };
    // The faults fall into three groups: no redirect at all, a redirect whose last part is no
    // dotted number, and a target that can't be parsed, such as the IPv6 address with no closing
    // bracket. The user sees the same text for each of them.
    const Case cases[] = {
        {"answers 200 without a redirect", [] { return answer(200, "latest"); }},
        {"redirect to latest, no digits", [] { return redirect_to(302, "/releases/latest"); }},
        {"redirect to a bare v", [] { return redirect_to(302, "/releases/tag/v"); }},
        {"redirect to a version with letters",
         [] { return redirect_to(302, "/releases/tag/v1.14.0-rc1"); }},
        {"redirect to the root", [] { return redirect_to(302, "/"); }},
        {"redirect without Location", [] { return answer(302); }},
        {"redirect with a broken Location", [] { return redirect_to(302, "http://[::1/v1.14.0"); }},
        {"server error", [] { return answer(500); }},
        {"hangs up", [] { return answer(200, "", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run_check(
            "1.13.0", [&](const RecordedRequest&, const std::string&) { return c.reply(); });
        EXPECT_EQ(out.title, "Error");
        EXPECT_EQ(out.icon, QMessageBox::Critical);
        EXPECT_EQ(out.text, kFetchError);
        // At least one request, not exactly one as for a good redirect, because a client may try
        // again after a dropped connection.
        EXPECT_GE(out.requests, 1u);
        EXPECT_TRUE(out.disabled_while_asked);
        EXPECT_TRUE(out.enabled_at_end);
        ASSERT_FALSE(out.enabled_changes.empty());
        EXPECT_FALSE(out.enabled_changes.front());
    }
}

TEST_F(ShellTest, CheckVersionGivesUpOnAPageSlowerThanThreeSeconds) {
    const auto out = run_check("1.13.0", [](const RecordedRequest&, const std::string&) {
        // The redirect itself is good and names a newer release, so only its delay of 4.5 seconds
        // can lead to the error.
        FixtureReply r = redirect_to(302, "/releases/tag/v1.14.0");
        r.delay = std::chrono::milliseconds(4500);
        return r;
    });
    EXPECT_EQ(out.text, kFetchError);
    EXPECT_TRUE(out.disabled_while_asked);
    EXPECT_TRUE(out.enabled_at_end);
    EXPECT_GE(out.took, std::chrono::milliseconds(2900)) << "the limit is the whole 3 seconds";
    EXPECT_LT(out.took, std::chrono::milliseconds(4500)) << "the answer was not waited for";
}

TEST_F(ShellTest, CheckVersionWithNobodyListeningShowsTheFetchError) {
    // The reply may be null here because no page is created, so nothing ever calls it.
    const auto out = run_check("1.13.0", nullptr, /*with_server=*/false);
    EXPECT_EQ(out.text, kFetchError);
    EXPECT_TRUE(out.enabled_at_end);
}

TEST_F(ShellTest, DevelopmentVersionsMakeNoRequest) {
    // The page would offer a newer release, so a request sent by mistake would show in the count
    // and in the text. Unlike the release's tag, the program's own version may not start with a v.
    // Blanks around it are accepted in the redirect test, but a word after a blank is not.
    for (const char* version : {"devel", "", "1.13.0-rc1", "v1.13.0", "1.13.0 beta", "--1"}) {
        SCOPED_TRACE(version);
        const auto out = run_check(version, [](const RecordedRequest&, const std::string&) {
            return redirect_to(302, "/releases/tag/v1.14.0");
        });
        EXPECT_EQ(out.title, "Error");
        EXPECT_EQ(out.text, kDevelError);
        EXPECT_EQ(out.requests, 0u);
        EXPECT_TRUE(out.enabled_at_end);
        ASSERT_FALSE(out.enabled_changes.empty());
        EXPECT_FALSE(out.enabled_changes.front());
    }
}

TEST_F(ShellTest, CheckVersionButtonRunsTheCheckOffTheGuiThread) {
    // A development version ends in an error without using the network, so the click can be tested
    // without a page.
    auto screen = make_desktop_state("devel");
    QWidget* content = about_window(*screen);
    screen->window->setCentralWidget(content);
    screen->window->show();
    QTest::mouseClick(screen->check_version_button, Qt::LeftButton);
    // Disabled at once, before the check's thread has even started, so a second click can't
    // start a second check.
    EXPECT_FALSE(screen->check_version_button->isEnabled());
    ASSERT_TRUE(testing::wait_until([&] {
        return !testing::dialogs_of(screen->window).empty() &&
               screen->check_version_button->isEnabled();
    }));
    const auto boxes = testing::dialogs_of(screen->window);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->text(), kDevelError);
}

}  // namespace
}  // namespace velza::gui
