// The terminal casting start-up of the real program, against a fake renderer on loopback (no
// root needed): what it serves and announces for a file, a transcoded file, a URL stream and an
// image URL; the renderer's reports driving the screen to the end; and the start-up's failures.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/run_velza.h"
#include "tests/support/tmux_screen.h"

namespace {

using namespace std::chrono_literals;
using velza::cmd::testing::fetch_url;
using velza::cmd::testing::text_between;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::kMp4;
using velza::testing::RecordedRequest;
using velza::testing::shell;
using velza::testing::shell_quote;
using velza::testing::TempDir;
using velza::testing::TmuxScreen;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, 'i');

class CastStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        movie_ = dir_.write("movie.mp4", kMp4);
        dir_.write("My Film.mp4", kMp4);
        (void)shell("mkdir -p " + shell_quote(dir_.path() + "/subs"));
        dir_.write("subs/extra.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    }

    std::unique_ptr<TmuxScreen> start(const std::string& args) {
        auto t = std::make_unique<TmuxScreen>(shell_quote(velza::cmd::testing::velza_path()) + " " +
                                                  args + " -t " +
                                                  shell_quote(renderer_.description_url()),
                                              dir_.path());
        EXPECT_TRUE(t->started());
        return t;
    }

    // The SetAVTransportURI request of the cast, once it came.
    RecordedRequest set_uri(const TmuxScreen& t) {
        bool came =
            eventually([&] { return !renderer_.requests("SetAVTransportURI").empty(); }, 15s);
        EXPECT_TRUE(came) << t.dump();
        return came ? renderer_.requests("SetAVTransportURI").front() : RecordedRequest{};
    }

    void escape_and_expect_exit_zero(const TmuxScreen& t) {
        ASSERT_TRUE(eventually(
            [&] { return t.row(12).find("Waiting for status...") != std::string::npos; }, 10s))
            << t.dump();
        t.keys("Escape");
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 20s)) << t.dump();
        EXPECT_EQ(t.status(), 0);
        EXPECT_FALSE(renderer_.requests("Stop").empty());
    }

    TempDir dir_;
    std::string movie_;
    FakeRenderer renderer_;
};

TEST_F(CastStartup, AnnouncesAndServesWhatWasAskedFor) {
    velza::testing::HttpFixture origin([](const RecordedRequest& r) {
        FixtureReply rep;
        if (r.target == "/pic.png") {
            rep.body = kPng;
        } else if (r.target == "/clip.mp4") {
            rep.body = kMp4;
        } else if (r.target == "/ranged.mp4") {
            // A source that answers ranges, as file servers do (only the one the cast asks for).
            rep.body = kMp4;
            rep.headers = {{"Accept-Ranges", "bytes"}};
            if (r.header("Range") == "bytes=0-") {
                rep.status = 206;
                rep.headers.emplace_back("Content-Range", "bytes 0-" +
                                                              std::to_string(kMp4.size() - 1) +
                                                              "/" + std::to_string(kMp4.size()));
            }
        } else {
            rep.status = 404;
        }
        return rep;
    });
    const std::string pic = origin.base_url() + "/pic.png";
    const std::string clip = origin.base_url() + "/clip.mp4";
    const std::string ranged = origin.base_url() + "/ranged.mp4";
    struct Case {
        std::string name;
        std::string args;
        std::string media_tail;     // end of the media URL
        std::string captions_tail;  // end of the subtitles URL; "" for none announced
        std::string features;       // in the protocolInfo
        std::string served;         // what a GET of the media URL gives
        std::size_t origin_gets;    // GETs the URL's origin saw before the cast started
        std::string title;
    };
    const Case cases[] = {
        {"file", "-v movie.mp4", "/movie.mp4", "/movie.srt", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;", kMp4,
         0, "Title: movie.mp4"},
        // Real media: a transcoded cast reads its streams first.
        {"transcoded file: not seekable", "-v real.mp4 -tc", "/real.mp4", "/real.srt",
         "DLNA.ORG_OP=00;DLNA.ORG_CI=1;", "", 0, "Title: real.mp4"},
        {"blank in the name, subtitles given", "-v 'My Film.mp4' -s subs/extra.srt",
         "/My%20Film.mp4", "/extra.srt", "DLNA.ORG_OP=01;", kMp4, 0, "Title: My Film.mp4"},
        // Without -s a URL has no subtitles: none are announced.
        {"image URL held in memory", "-u " + shell_quote(pic), "/pic.png", "", "DLNA.ORG_OP=00;",
         kPng, 2, "Title: pic.png"},
        // Looked at once before the cast; every fetch of the renderer opens it anew.
        {"video URL streamed", "-u " + shell_quote(clip), "/clip.mp4", "", "DLNA.ORG_OP=00;", kMp4,
         1, "Title: clip.mp4"},
        {"video URL that answers ranges: seekable", "-u " + shell_quote(ranged), "/ranged.mp4", "",
         "DLNA.ORG_OP=01;", kMp4, 1, "Title: ranged.mp4"},
        {"video URL with subtitles given", "-u " + shell_quote(clip) + " -s subs/extra.srt",
         "/clip.mp4", "/extra.srt", "DLNA.ORG_OP=00;", kMp4, 1, "Title: clip.mp4"},
        {"file wins over URL", "-v movie.mp4 -u " + shell_quote(pic), "/movie.mp4", "/movie.srt",
         "DLNA.ORG_OP=01;", kMp4, 0, "Title: movie.mp4"},
    };
    ASSERT_TRUE(velza::testing::make_clip(dir_.path() + "/real.mp4", 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.clear();
        origin.clear();
        auto t = start(c.args);
        RecordedRequest r = set_uri(*t);
        std::string media = text_between(r.body, "<CurrentURI>", "</CurrentURI>");
        ASSERT_TRUE(media.starts_with("http://127.0.0.1:")) << r.body;
        EXPECT_TRUE(media.ends_with(c.media_tail)) << media;
        std::string captions = text_between(r.body, "sec:CaptionInfo sec:type=\"srt\"&gt;", "&lt;");
        if (c.captions_tail.empty()) {
            EXPECT_EQ(r.body.find("CaptionInfo"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("text/srt"), std::string::npos) << r.body;
        } else {
            EXPECT_TRUE(captions.ends_with(c.captions_tail)) << r.body;
        }
        EXPECT_NE(r.body.find(c.features), std::string::npos) << r.body;
        EXPECT_EQ(origin.requests().size(), c.origin_gets);

        // The order of a first play: what the renderer plays is asked while the cast is
        // prepared, then subscribe, set the URI, play; the server listens by then. Play follows
        // SetAVTransportURI from another process, so wait for it to come in.
        EXPECT_TRUE(eventually([&] { return !renderer_.requests("Play").empty(); }, 15s))
            << t->dump();
        std::vector<std::string> keys;
        for (const auto& req : renderer_.requests()) {
            if (auto k = FakeRenderer::key_of(req); k != "GetMute" && k != "GET") {
                keys.push_back(k);
            }
        }
        ASSERT_GE(keys.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
                  (std::vector<std::string>{"GetProtocolInfo", "SUBSCRIBE", "SetAVTransportURI",
                                            "Play"}));
        if (!c.served.empty()) {
            EXPECT_EQ(fetch_url(media), c.served);
            if (c.origin_gets == 2 && c.served == kPng) {
                // Held in memory: every fetch gets the whole image, and the origin sees no more.
                EXPECT_EQ(fetch_url(media), c.served);
                EXPECT_EQ(origin.requests().size(), 2u);
            }
            if (c.origin_gets == 1) {
                // A stream: the second fetch gets all of it too, from the origin again.
                EXPECT_EQ(fetch_url(media), c.served);
                EXPECT_EQ(origin.requests().size(), 3u);
            }
        }
        if (c.captions_tail == "/extra.srt") {
            EXPECT_EQ(fetch_url(captions), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
        }
        int col = 40 - static_cast<int>(c.title.size()) / 2;
        EXPECT_EQ(t->row(10), std::string(col, ' ') + c.title) << t->dump();
        escape_and_expect_exit_zero(*t);
    }
}

// A type missing from what the renderer says it plays is named on standard error before the
// screen takes over (and shown on it), and the cast goes on: such lists are often incomplete.
TEST_F(CastStartup, ATypeTheRendererDoesNotListIsNamedAndCastAnyway) {
    // The EBML header of a Matroska file, which is all the sniffer reads.
    dir_.write("film.mkv",
               std::string("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska") + std::string(300, 'm'));
    const std::string kLine =
        "the renderer does not list video/x-matroska as playable; try -tc to transcode";
    struct Case {
        std::string name;
        std::string sink;
        std::string args;
        std::string err;   // standard error, whole
        std::string type;  // in the protocolInfo
    };
    const Case cases[] = {
        {"not listed", "http-get:*:video/mp4:*,http-get:*:video/mpeg:*", "-v film.mkv",
         kLine + "\n", "video/x-matroska"},
        {"listed", "http-get:*:video/x-matroska:*", "-v film.mkv", "", "video/x-matroska"},
        {"an unknown list", "", "-v film.mkv", "", "video/x-matroska"},
        // The choice of a transcoded cast is said the same way.
        {"transcoded to what it lists", "http-get:*:video/mpeg:*", "-v real.mkv -tc",
         "remuxing to MPEG-TS (H.264 copied, AAC copied)\n", "video/mpeg"},
        // A file of no known kind goes out as "/", which no list holds: the line says what is
        // wrong, its type.
        {"of no known type", "http-get:*:video/mp4:*", "-v blob.dat",
         "the type of the media is unknown; the renderer may not play it\n", "/"},
    };
    dir_.write("blob.dat", std::string(300, '\x01'));
    ASSERT_TRUE(velza::testing::make_clip(dir_.path() + "/real.mkv", 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.clear();
        renderer_.set_sink_protocols(c.sink);
        const std::string err_file = dir_.path() + "/err.txt";
        auto t = start(c.args + " 2>" + shell_quote(err_file));
        RecordedRequest r = set_uri(*t);
        EXPECT_NE(r.body.find("protocolInfo=\"http-get:*:" + c.type + ":"), std::string::npos)
            << r.body;
        if (!c.err.empty()) {
            // The screen's note row says it too, for the few seconds a note stays.
            const std::string line = c.err.substr(0, c.err.size() - 1);
            EXPECT_TRUE(eventually([&] { return t->row(15).find(line) != std::string::npos; }, 3s))
                << t->dump();
        }
        escape_and_expect_exit_zero(*t);
        std::ifstream in(err_file);
        std::stringstream err;
        err << in.rdbuf();
        EXPECT_EQ(err.str(), c.err);
    }
}

// A transcoded cast of a file ffprobe cannot read ends before anything is sent to the renderer,
// with a message that names the file and the step. (Without ffmpeg, -tc is refused earlier.)
TEST_F(CastStartup, ATranscodedCastOfUnreadableMediaNamesTheFileAndTheStep) {
    const std::string film =
        dir_.write("film.mkv",
                   std::string("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska") + std::string(300, 'm'));
    struct Case {
        std::string name, env, err;
    };
    const Case cases[] = {
        {"ffprobe cannot read it", "",
         "Encountered error(s): reading the streams of " + film + ": End of file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.clear();
        const std::string err_file = dir_.path() + "/err.txt";
        TmuxScreen t("env " + c.env + shell_quote(velza::cmd::testing::velza_path()) +
                         " -v film.mkv -tc -t " + shell_quote(renderer_.description_url()) + " 2>" +
                         shell_quote(err_file),
                     dir_.path());
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 15s)) << t.dump();
        EXPECT_EQ(t.status(), 1);
        std::ifstream in(err_file);
        std::stringstream err;
        err << in.rdbuf();
        EXPECT_EQ(err.str(), c.err);
        EXPECT_TRUE(renderer_.requests("SetAVTransportURI").empty());
    }
}

TEST_F(CastStartup, RendererReportsDriveTheScreenToTheEnd) {
    auto t = start("-v movie.mp4");
    ASSERT_TRUE(eventually([&] { return !renderer_.requests("Play").empty(); }, 15s)) << t->dump();
    auto sub = renderer_.requests("SUBSCRIBE").front();
    std::string callback = text_between(sub.header("CALLBACK"), "<", ">");
    ASSERT_FALSE(callback.empty());
    struct Step {
        std::string state;
        std::string shown;
    };
    int seq = 0;
    for (const Step& s : {Step{"PLAYING", "Playing"}, Step{"PAUSED_PLAYBACK", "Paused"},
                          Step{"PLAYING", "Playing"}}) {
        SCOPED_TRACE(s.state);
        EXPECT_EQ(FakeRenderer::notify(callback, "uuid:fake-sid-1",
                                       FakeRenderer::last_change_body(s.state), seq++),
                  200);
        std::string want = std::string(40 - static_cast<int>(s.shown.size()) / 2, ' ') + s.shown;
        EXPECT_TRUE(eventually([&] { return t->row(12) == want; }, 10s)) << t->dump();
    }
    // The renderer says it stopped: the program ends by itself and gives the terminal back.
    (void)FakeRenderer::notify(callback, "uuid:fake-sid-1",
                               FakeRenderer::last_change_body("STOPPED"), seq++);
    ASSERT_TRUE(eventually([&] { return t->ended(); }, 15s)) << t->dump();
    EXPECT_EQ(t->status(), 0);
    EXPECT_EQ(t->format("#{alternate_on}"), "0");
    std::string modes = t->stty();
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
}

// The renderer sends its events by itself, as gmediarender (the state with its actions) and Kodi
// (only what changed; its initial event before the SUBSCRIBE answer; STOPPED alone at the end)
// do: the screen shows "Playing", and the end of the media ends the program with status 0.
TEST_F(CastStartup, RenderersOwnEventsEndTheProgramAtTheEndOfTheMedia) {
    using velza::testing::EventRow;
    auto kodi_slow_answer = FakeRenderer::kodi_events(1500ms);
    kodi_slow_answer[0].delay = 150ms;  // the SUBSCRIBE answer well after the initial event
    struct Case {
        const char* name;
        std::vector<EventRow> rows;
    };
    const std::vector<Case> cases = {
        {"gmediarender", FakeRenderer::gmediarender_events(1500ms)},
        {"Kodi", FakeRenderer::kodi_events(1500ms)},
        {"Kodi answering its SUBSCRIBE late", kodi_slow_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer(c.name);
        renderer.on_events(c.rows);
        TmuxScreen t(shell_quote(velza::cmd::testing::velza_path()) + " -v movie.mp4 -t " +
                         shell_quote(renderer.description_url()),
                     dir_.path());
        ASSERT_TRUE(t.started());
        const std::string playing = std::string(40 - 7 / 2, ' ') + "Playing";
        EXPECT_TRUE(eventually([&] { return t.row(12) == playing; }, 15s)) << t.dump();
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 15s)) << t.dump();
        EXPECT_EQ(t.status(), 0) << t.dump();
        EXPECT_EQ(t.format("#{alternate_on}"), "0");
        EXPECT_NE(t.stty().find(" icanon"), std::string::npos);
        for (const auto& e : renderer.sent_events()) {
            SCOPED_TRACE("SEQ " + std::to_string(e.seq) + " " + e.state);
            // The program may exit before the end's own answer is out.
            const bool the_end = e.state == "STOPPED" && e.seq > 0;
            EXPECT_TRUE(e.status == 200 || (the_end && e.status == 0))
                << e.status << " " << e.answer;
        }
        EXPECT_FALSE(renderer.requests("UNSUBSCRIBE").empty()) << "the end unsubscribes";
    }
}

// rygel starts a URI it is given by itself, sends PLAYING, and refuses the Play that follows
// with 701: the cast goes on, and Escape stops it as any other. A 701 from a renderer that stays
// stopped fails the start with status 1, and the renderer is unsubscribed and stopped first.
TEST_F(CastStartup, ARendererThatStartsByItselfIsCastTo) {
    using velza::testing::EventRow;
    const FixtureReply busy = FakeRenderer::upnp_fault(701, "Transition not available");
    struct Case {
        const char* name;
        bool events;                  // PLAYING in its events, or only by GetTransportInfo
        std::string transport_state;  // what GetTransportInfo answers
        int status;
    };
    const Case cases[] = {
        {"PLAYING in its events", true, "STOPPED", 0},
        {"PLAYING by GetTransportInfo", false, "PLAYING", 0},
        {"701 while it stays STOPPED", false, "STOPPED", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer("Rygel-like");
        if (c.events) {
            renderer.on_events({EventRow{.after = "SetAVTransportURI",
                                         .before_answer = true,
                                         .state = "PLAYING",
                                         .actions = "Pause,Stop,Seek",
                                         .others = "",
                                         .seq = std::nullopt}});
        }
        FixtureReply play = busy;
        if (c.events) {
            // The 701 comes once velza has taken the event (the fake sends it without waiting
            // for its answer; a real renderer's may come either side of the 701).
            play.held_until = std::async(std::launch::async, [&renderer] {
                                  (void)renderer.wait_for_events(1, 15s);
                              }).share();
        }
        renderer.on("Play", {play});
        renderer.on("GetTransportInfo",
                    {FakeRenderer::action_answer("GetTransportInfo",
                                                 "<CurrentTransportState>" + c.transport_state +
                                                     "</CurrentTransportState>")});
        TmuxScreen t(shell_quote(velza::cmd::testing::velza_path()) + " -v movie.mp4 -t " +
                         shell_quote(renderer.description_url()),
                     dir_.path());
        ASSERT_TRUE(t.started());
        if (c.status == 0) {
            const std::string shown = c.events ? "Playing" : "Waiting for status...";
            ASSERT_TRUE(eventually(
                [&] { return t.row(12).find(shown) != std::string::npos && !t.ended(); }, 15s))
                << t.dump();
            t.keys("Escape");
        }
        ASSERT_TRUE(eventually([&] { return t.ended(); }, 20s)) << t.dump();
        EXPECT_EQ(t.status(), c.status) << t.dump();
        EXPECT_EQ(renderer.requests("UNSUBSCRIBE").size(), 1u);
        EXPECT_EQ(renderer.requests("Stop").size(), 1u);
    }
}

// Ctrl-C is Escape: the renderer is told to stop (it would otherwise play on from a server that
// has gone), the terminal is given back, status 0. An Alt combination is no Escape.
TEST_F(CastStartup, CtrlCStopsLikeEscapeAndAltKeysAreNoEscape) {
    auto t = start("-v movie.mp4");
    ASSERT_TRUE(eventually(
        [&] { return t->row(12).find("Waiting for status...") != std::string::npos; }, 15s))
        << t->dump();
    ASSERT_TRUE(eventually([&] { return !renderer_.requests("Play").empty(); }, 15s));
    t->keys("M-p");
    t->keys("M-m");
    // A marker that the Alt keys were read: the volume key after them reaches the renderer.
    t->keys("PPage");
    ASSERT_TRUE(eventually([&] { return !renderer_.requests("GetVolume").empty(); }, 10s))
        << t->dump();
    EXPECT_FALSE(t->ended()) << t->dump();
    EXPECT_TRUE(renderer_.requests("Stop").empty());
    EXPECT_TRUE(renderer_.requests("Pause").empty()) << "Alt+p is not p either";
    t->keys("C-c");
    ASSERT_TRUE(eventually([&] { return t->ended(); }, 10s)) << t->dump();
    EXPECT_EQ(t->status(), 0);
    EXPECT_FALSE(renderer_.requests("Stop").empty());
    EXPECT_FALSE(renderer_.requests("UNSUBSCRIBE").empty());
    EXPECT_EQ(t->format("#{alternate_on}"), "0");
    EXPECT_EQ(t->format("#{cursor_flag}"), "1");
    EXPECT_NE(t->stty().find(" icanon"), std::string::npos);
}

// Subtitles found beside the media are used only when a regular file of their own stands there:
// a link (an unpacked archive's movie.srt -> ~/.ssh/id_rsa) is neither announced nor served.
// Subtitles named with -s may be a link: the user chose them.
TEST_F(CastStartup, SubtitlesFoundBesideTheMediaAreNoLink) {
    const std::string secret = dir_.write("secret/id_rsa", "PRIVATE KEY");
    (void)shell("ln -s " + shell_quote(secret) + " " + shell_quote(dir_.path() + "/movie.srt"));
    (void)shell("ln -s subs/extra.srt " + shell_quote(dir_.path() + "/chosen.srt"));
    struct Case {
        std::string name;
        std::string args;
        std::string captions_tail;  // "" for none announced
        std::string served;
    };
    const Case cases[] = {
        {"found link: not used", "-v movie.mp4", "", ""},
        {"named link: followed once", "-v movie.mp4 -s chosen.srt", "/extra.srt",
         "1\n00:00:00,000 --> 00:00:01,000\nhello\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.clear();
        auto t = start(c.args);
        RecordedRequest r = set_uri(*t);
        const std::string media = text_between(r.body, "<CurrentURI>", "</CurrentURI>");
        const std::string captions =
            text_between(r.body, "sec:CaptionInfo sec:type=\"srt\"&gt;", "&lt;");
        if (c.captions_tail.empty()) {
            EXPECT_EQ(r.body.find("CaptionInfo"), std::string::npos) << r.body;
            // Nor served where it would have been announced.
            const std::string base = media.substr(0, media.rfind('/'));
            EXPECT_EQ(fetch_url(base + "/movie.srt"), "<failed>");
        } else {
            EXPECT_TRUE(captions.ends_with(c.captions_tail)) << r.body;
            EXPECT_EQ(fetch_url(captions), c.served);
        }
        escape_and_expect_exit_zero(*t);
    }
}

TEST_F(CastStartup, FailuresEndWithTheCalleesError) {
    velza::testing::HttpFixture origin([](const RecordedRequest&) {
        FixtureReply rep;
        rep.status = 404;
        return rep;
    });
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error_start;
    };
    // Media that is no regular file is refused before anything is opened: opening a FIFO for
    // reading would wait for a writer for ever.
    const std::string fifo = dir_.path() + "/pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_.path() + "/subs";
    const Case cases[] = {
        {"media is a FIFO",
         {"-v", fifo, "-t", renderer_.description_url()},
         "Encountered error(s): checkflags error: checkVflags error: not a regular file: " + fifo},
        {"media is a folder",
         {"-v", folder, "-t", renderer_.description_url()},
         "Encountered error(s): checkflags error: checkVflags error: not a regular file: " +
             folder},
        {"renderer refuses",
         {"-v", movie_, "-t", "http://127.0.0.1:1/description.xml"},
         "Encountered error(s): DMRextractor Do GET error: "},
        {"URL answers 404",
         {"-u", origin.base_url() + "/gone.mp4", "-t", renderer_.description_url()},
         "Encountered error(s): streamURL bad status code: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = velza::cmd::testing::run_velza({.args = c.args, .limit = 20s});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Nothing was asked of the renderer.
    EXPECT_TRUE(renderer_.requests("SetAVTransportURI").empty());
}

TEST_F(CastStartup, ABadOverridesFileIsToldAndTheStartGoesOn) {
    // The user's overrides file, with a value the catalogue cannot take on its third line.
    (void)shell("mkdir -p " + shell_quote(dir_.path() + "/config/velza"));
    const std::string file =
        dir_.write("config/velza/overrides.conf", "[Fake TV]\nprofile = kodi\nmetadata = most\n");
    auto r = velza::cmd::testing::run_velza(
        {.args = {"-v", movie_, "-t", "http://127.0.0.1:1/description.xml"},
         .env = {"XDG_CONFIG_HOME=" + dir_.path() + "/config"},
         .limit = 20s});
    EXPECT_EQ(r.status, 1);
    // Told first, then the start goes on to the renderer as it would without the file.
    EXPECT_TRUE(r.err.starts_with("overrides file " + file +
                                  ", line 3: metadata: \"most\" is not one of full, minimal, "
                                  "none; going on with the built-in profiles\n"
                                  "Encountered error(s): DMRextractor Do GET error: "))
        << r.err;
}

}  // namespace
