// The renderer list against fake renderers on loopback: the start-up fill, the selection handler,
// and the refresh rules (kept while it answers, dropped when gone, the selection following its
// row). Discovery is put in by the test, so no SSDP is sent.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/http_client.h"

#include "devices/devices.h"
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

// A discovery whose answers the test sets.
struct ScriptedDiscovery {
    std::mutex mu;
    Result<devices::RendererList> next = devices::RendererList{};
    // The wait each search was given, in call order: 1 from the start-up fill, 2 from a refresh
    // tick.
    std::vector<int> waits;

    void set(devices::RendererList m) {
        std::lock_guard lk(mu);
        next = std::move(m);
    }
    void fail(const Error& e) {
        std::lock_guard lk(mu);
        next = std::unexpected(e);
    }
    Discovery fn() {
        return [this](int wait) {
            std::lock_guard lk(mu);
            waits.push_back(wait);
            return next;
        };
    }
};

class DeviceListTest : public ::testing::Test {
  protected:
    // With background_tasks off, a fill or refresh happens when a test calls for it. No alive
    // function is scripted, so whether a renderer still answers depends on its fake: destroying
    // the fake is how a test switches a renderer off.
    void SetUp() override {
        alpha = std::make_unique<FakeRenderer>("Alpha TV");
        beta = std::make_unique<FakeRenderer>("Beta TV");
        auto built =
            testing::build_main({.discover = disc.fn(), .alive = {}, .background_tasks = false});
        s = built.screen;
        ctx = built.tab->devices;
        view = s->device_list;
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int r = 0; r < ctx->model->rowCount(); ++r) {
            out.push_back(
                ctx->model->data(ctx->model->index(r), Qt::DisplayRole).toString().toStdString());
        }
        return out;
    }
    int selected_row() {
        auto rows = view->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.first().row();
    }
    // A click on a row; its description is read off the GUI thread, which this waits for.
    void user_selects(int row) {
        view->selectionModel()->select(ctx->model->index(row), QItemSelectionModel::ClearAndSelect);
        ASSERT_TRUE(wait_until(
            [&] { return ctx->selection_answered.load() == ctx->selection_ticket.load(); }));
        QCoreApplication::processEvents();
    }
    std::string av_transport_control_url() {
        std::lock_guard lk(s->fields_mu);
        return s->av_transport_control_url;
    }

    ScriptedDiscovery disc;
    std::unique_ptr<FakeRenderer> alpha, beta;
    DesktopState* s = nullptr;
    std::shared_ptr<DeviceListContext> ctx;
    QListView* view = nullptr;
};

TEST(GetDevices, SortedByByteOrderAndWrapped) {
    ScriptedDiscovery d;
    d.set({{"b", "http://b/"}, {"A", "http://A/"}, {"a", "http://a/"}});
    auto got = get_devices(1, d.fn());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].name, "A");
    EXPECT_EQ((*got)[1].name, "a");
    EXPECT_EQ((*got)[2].name, "b");
    EXPECT_EQ((*got)[2].addr, "http://b/");
    EXPECT_EQ(d.waits, std::vector<int>{1});

    // get_devices() puts its own prefix before the message but keeps the original error
    // underneath, so callers can still tell "nobody there" from a real failure.
    d.fail(devices::kErrNoRenderers);
    auto none = get_devices(2, d.fn());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "getDevices error: loadSSDPservices: No available Media Renderers");
    EXPECT_TRUE(is(none.error(), devices::kErrNoRenderers));
}

TEST_F(DeviceListTest, StartupFillAndSelection) {
    disc.set({{"Beta TV", beta->description_url()}, {"Alpha TV", alpha->description_url()}});
    startup_fill(ctx);
    EXPECT_EQ(disc.waits, std::vector<int>{1});
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV", "Beta TV"}));
    EXPECT_FALSE(ctx->model->data(ctx->model->index(0), Qt::DecorationRole).isNull());

    // Disabled by hand first, so that finding it enabled afterwards proves the handler did it.
    s->play_pause_button->setEnabled(false);
    // Row 1 is Beta in the sorted list. The handler finishes within this call, so the fields are
    // checked at once, without wait_until().
    user_selects(1);
    EXPECT_TRUE(s->play_pause_button->isEnabled());
    std::lock_guard lk(s->fields_mu);
    EXPECT_EQ(s->selected_device.name, "Beta TV");
    EXPECT_EQ(s->selected_device.addr, beta->description_url());
    EXPECT_EQ(s->av_transport_control_url, beta->control_url());
    EXPECT_EQ(s->av_transport_event_url, beta->event_url());
    EXPECT_EQ(s->rendering_control_url, beta->rendering_control_url());
}

// A renderer's name is its own text: shown with its control characters replaced, while the
// entry keeps the name as discovery gave it.
TEST_F(DeviceListTest, NamesWithControlCharactersAreShownAsText) {
    // ESC, BEL, newline and DEL are single bytes here; the last two bytes, C2 9B, are one control
    // character, U+009B, in UTF-8.
    const std::string evil = "Evil\x1b[2J\x1b]0;owned\x07\nTV\x7f\xc2\x9b";
    // EF BF BD is U+FFFD, one for each character replaced, not for each byte. The pair after
    // "owned" stands for BEL and the newline, the pair after "TV" for DEL and U+009B.
    const std::string shown =
        "Evil\xEF\xBF\xBD[2J\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBDTV"
        "\xEF\xBF\xBD\xEF\xBF\xBD";
    disc.set({{evil, alpha->description_url()}});
    startup_fill(ctx);
    EXPECT_EQ(names(), std::vector<std::string>{shown});
    EXPECT_EQ(ctx->model->data(ctx->model->index(0), Qt::ToolTipRole).toString().toStdString(),
              shown);
    user_selects(0);
    std::lock_guard lk(s->fields_mu);
    EXPECT_EQ(s->selected_device.name, evil);
}

// The tooltip names the profile discovery matched the renderer to; the row shows the name only.
TEST_F(DeviceListTest, TooltipNamesTheRenderersProfile) {
    disc.set({{"Alpha TV", alpha->description_url(), "uuid:alpha", "Kodi"},
              {"Beta TV", beta->description_url(), "uuid:beta", ""}});
    startup_fill(ctx);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV", "Beta TV"}));
    auto tip = [&](int row) {
        return ctx->model->data(ctx->model->index(row), Qt::ToolTipRole).toString().toStdString();
    };
    EXPECT_EQ(tip(0), "Alpha TV\nProfile: Kodi");
    EXPECT_EQ(tip(1), "Beta TV");
}

TEST_F(DeviceListTest, StartupFillWithoutRenderersStaysEmptyAndQuiet) {
    disc.fail(devices::kErrNoRenderers);
    startup_fill(ctx);
    EXPECT_EQ(ctx->model->rowCount(), 0);
    // Gives a dialog that was merely queued the chance to appear; without it the next check could
    // pass too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog_texts(s->window).empty());
}

TEST_F(DeviceListTest, UnreadableDescriptionIsShownAndKeepsThePrevious) {
    disc.set({{"Alpha TV", alpha->description_url()}, {"Ghost", "http://127.0.0.1:1/desc.xml"}});
    startup_fill(ctx);
    user_selects(0);
    ASSERT_EQ(av_transport_control_url(), alpha->control_url());
    s->play_pause_button->setEnabled(false);
    // Reading Ghost's description fails, since nothing is expected to listen at its address. The
    // choice is then undone as a whole: URLs, stored device and highlighted row must all describe
    // Alpha again, while the button is still enabled.
    user_selects(1);
    EXPECT_TRUE(s->play_pause_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    EXPECT_TRUE(testing::dialog_details(s->window).front().starts_with("DMRextractor"));
    EXPECT_EQ(av_transport_control_url(), alpha->control_url())
        << "the previous renderer's URLs stay";
    EXPECT_EQ(selected_row(), 0) << "the live choice's row is the one that looks selected";
    std::lock_guard lk(s->fields_mu);
    EXPECT_EQ(s->selected_device.name, "Alpha TV");
}

TEST_F(DeviceListTest, RefreshKeepsFollowsAndDrops) {
    disc.set({{"Alpha TV", alpha->description_url()}, {"Beta TV", beta->description_url()}});
    startup_fill(ctx);
    user_selects(1);
    ASSERT_EQ(av_transport_control_url(), beta->control_url());

    // Discovery misses Beta, which still answers: it stays, the list is re-sorted and the
    // selection follows it to its new row.
    disc.set({{"Alpha TV", alpha->description_url()},
              {"Aardvark", "http://127.0.0.1:9/a.xml"},
              {"Gamma", "http://127.0.0.1:9/g.xml"}});
    // Discovery gives three names and Beta is added because it is chosen and still answers.
    // "Aardvark" sorts before "Alpha TV" ('a' 0x61, 'l' 0x6C), which moves Beta from row 1 to row
    // 2.
    refresh_tick(ctx);
    EXPECT_EQ(disc.waits.back(), 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"Aardvark", "Alpha TV", "Beta TV", "Gamma"}));
    EXPECT_EQ(selected_row(), 2);
    EXPECT_EQ(av_transport_control_url(), beta->control_url());

    // Same number of entries, other names: the selection follows the chosen renderer, so no
    // other renderer's row looks chosen.
    disc.set({{"Alpha TV", alpha->description_url()},
              {"Beta TV", beta->description_url()},
              {"Delta", "http://127.0.0.1:9/d.xml"},
              {"Epsilon", "http://127.0.0.1:9/e.xml"}});
    // Beta moves from row 2 back to row 1. Since the row count stays at four, keeping the old row
    // number would go unnoticed by a size check and highlight Delta.
    refresh_tick(ctx);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV", "Beta TV", "Delta", "Epsilon"}));
    EXPECT_EQ(selected_row(), 1) << "the selection stays on the chosen renderer, not its old row";
    EXPECT_EQ(av_transport_control_url(), beta->control_url())
        << "found by discovery: nothing dropped";

    // Beta is switched off and discovery misses it: the selection and av_transport_control_url go.
    beta.reset();
    // Now both grounds for keeping Beta are gone: discovery does not name it and its address no
    // longer answers. In the first refresh only discovery had missed it.
    disc.set({{"Alpha TV", alpha->description_url()}});
    refresh_tick(ctx);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV"}));
    EXPECT_EQ(selected_row(), -1);
    EXPECT_EQ(av_transport_control_url(), "");
    std::lock_guard lk(s->fields_mu);
    EXPECT_FALSE(s->av_transport_event_url.empty()) << "only controlURL is cleared";
}

// The chosen renderer goes away and comes back. The refresh that finds it again reads its
// description (slow here, as a TV's is just after it was switched on); the entries the list shows
// hold it only once it is chosen again, so no refresh of the rows can show it listed and not
// chosen, where Play would say "please select a device".
TEST_F(DeviceListTest, AReturningRendererIsListedAndChosenInOneStep) {
    disc.set({{"Alpha TV", alpha->description_url()}, {"Beta TV", beta->description_url()}});
    startup_fill(ctx);
    user_selects(1);
    ASSERT_EQ(av_transport_control_url(), beta->control_url());

    disc.set({{"Alpha TV", alpha->description_url()}});
    ctx->alive = [](const std::string&) { return false; };
    refresh_tick(ctx);
    ASSERT_EQ(av_transport_control_url(), "") << "lost";
    testing::drop_dialogs(s->window);

    HttpRequest get;
    get.method = "GET";
    get.url = beta->description_url();
    auto description = http_do(get);
    ASSERT_TRUE(description);
    FixtureReply slow;
    slow.body = description->body;
    slow.headers = {{"Content-Type", "text/xml"}};
    slow.delay = std::chrono::milliseconds(800);
    beta->on("GET", {slow});
    disc.set({{"Alpha TV", alpha->description_url()}, {"Beta TV", beta->description_url()}});

    std::atomic<bool> done{false};
    std::thread tick([&] {
        refresh_tick(ctx);
        done = true;
    });
    bool listed_unchosen = false;
    while (!done.load()) {
        for (const DeviceChoice& e : ctx->entries->snapshot()) {
            if (e.name == "Beta TV" && av_transport_control_url().empty()) {
                listed_unchosen = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tick.join();
    EXPECT_FALSE(listed_unchosen) << "the entries held it before it was chosen";
    ASSERT_TRUE(wait_until([&] { return selected_row() == 1; }));
    EXPECT_EQ(av_transport_control_url(), beta->control_url());
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV", "Beta TV"}));
}

// Two renderers of one friendly name are two rows, each with what tells it apart: the host when
// the hosts differ, host and port when they share one. The choice is the renderer (its UDN), and
// stays on it through refreshes that list both again.
TEST(DeviceRows, SameNamedRenderersAreToldApart) {
    struct Case {
        const char* name;
        devices::RendererList found;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"own names",
         {{"Alpha", "http://10.0.0.1:80/d.xml", "uuid:a"},
          {"Beta", "http://10.0.0.2:80/d.xml", "uuid:b"}},
         {"Alpha", "Beta"}},
        {"two hosts",
         {{"TV", "http://10.0.0.1:80/d.xml", "uuid:a"},
          {"TV", "http://10.0.0.2:80/d.xml", "uuid:b"}},
         {"TV (10.0.0.1)", "TV (10.0.0.2)"}},
        {"one host",
         {{"TV", "http://10.0.0.1:80/d.xml", "uuid:a"},
          {"TV", "http://10.0.0.1:81/d.xml", "uuid:b"},
          {"Zed", "http://10.0.0.1:82/d.xml", "uuid:c"}},
         {"TV (10.0.0.1:80)", "TV (10.0.0.1:81)", "Zed"}},
    };
    for (const Case& c : cases) {
        auto got = get_devices(2, [&](int) { return Result<devices::RendererList>(c.found); });
        ASSERT_TRUE(got) << c.name;
        std::vector<std::string> rows;
        for (const auto& e : *got) {
            rows.push_back(row_text(e));
        }
        EXPECT_EQ(rows, c.rows) << c.name;
    }
}

TEST_F(DeviceListTest, SameNamedRenderersAreTwoRowsAndTheChoiceIsOne) {
    FakeRenderer twin("Beta TV");
    twin.set_description([&] {
        HttpRequest get;
        get.method = "GET";
        get.url = twin.description_url();
        auto d = http_do(get);
        std::string body = d ? d->body : std::string();
        const std::string from = "uuid:fake-renderer";
        if (auto at = body.find(from); at != std::string::npos) {
            body.replace(at, from.size(), "uuid:fake-twin");
        }
        return body;
    }());
    disc.set({{"Beta TV", beta->description_url(), "uuid:fake-renderer"},
              {"Beta TV", twin.description_url(), "uuid:fake-twin"}});
    startup_fill(ctx);
    ASSERT_EQ(names().size(), 2u);
    EXPECT_NE(names()[0], names()[1]) << "two rows that can be told apart";
    const int twin_row = names()[0].find(std::to_string(twin.port())) != std::string::npos ? 0 : 1;
    user_selects(twin_row);
    EXPECT_EQ(av_transport_control_url(), twin.control_url());

    // Listed again (the same two): the selection stays on the twin, not on its namesake.
    refresh_tick(ctx);
    QCoreApplication::processEvents();
    EXPECT_EQ(selected_row(), twin_row);
    EXPECT_EQ(av_transport_control_url(), twin.control_url());
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(DeviceListTest, NothingChosenRefreshChangesNothingVisible) {
    disc.set({{"Alpha TV", alpha->description_url()}});
    startup_fill(ctx);
    refresh_tick(ctx);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha TV"}));
    EXPECT_EQ(selected_row(), -1);
    // Alpha's fake is still running, yet its row goes: answering does not keep a renderer in the
    // list when nothing is chosen and discovery fails.
    disc.fail(Error("search broke"));
    refresh_tick(ctx);
    EXPECT_EQ(ctx->model->rowCount(), 0) << "a failed discovery is an empty list";
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog_texts(s->window).empty()) << "later discovery errors are silent";
}

TEST_F(DeviceListTest, FirstRefreshShowsErrorsButNotNoRenderers) {
    struct Case {
        Error err;
        bool shown;
    };
    for (const Case& c :
         {Case{devices::kErrNoRenderers, false},
          Case{wrap("LoadSSDPservices search error", Error("no interface")), true}}) {
        // The rows share one window, so a dialog left over from an earlier row would count as
        // shown.
        testing::drop_dialogs(s->window);
        disc.fail(c.err);
        auto ticker = refresh_device_list(ctx);
        // The quiet row has to sit out the full 1500 ms, as only elapsed time can show that no
        // dialog comes; the other row goes on as soon as one appears.
        const bool shown = wait_until([&] { return !dialog_texts(s->window).empty(); }, 1500);
        // Stopped before the next row sets its error, so this ticker cannot refresh with an answer
        // meant for the next one.
        ticker->stop();
        EXPECT_EQ(shown, c.shown) << c.err.message();
        if (c.shown) {
            // The details carry the whole chain: the prefix from get_devices(), then the search
            // prefix and the cause given in the row.
            EXPECT_EQ(testing::dialog_details(s->window).front(),
                      "getDevices error: LoadSSDPservices search error: no interface");
        }
    }
}

}  // namespace
}  // namespace velza::gui
