// The desktop's subtitles choice on real widgets (offscreen): what is offered for a media file
// (files beside it with their language, its tracks with number, language and kind, "None"), what
// the preferred languages pick, what a cast is asked for, the burn-in box and the Settings entries.

#include "internal/gui/subtitles_picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

#include "internal/gui/actions.h"
#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"
#include "tests/support/subtitle_files.h"

namespace velza::gui {
namespace {

using testing::build_main;
using testing::wait_until;

QStringList labels(const SubtitlesPicker* p) {
    QStringList out;
    for (int i = 0; i < p->count(); ++i) {
        out << p->itemText(i);
    }
    return out;
}

// The Settings store is one file for every test process (Qt's test mode): the only test that
// writes the subtitles' entries is this one, and it empties them again.
TEST(SubtitlesPicker, OffersWhatWasFoundAndTheLanguagesOfTheSettingsPick) {
    auto [s, tab] = build_main();
    QWidget* settings = settings_window(*s);
    auto* charset = settings->findChild<QLineEdit*>("subtitlesCharset");
    auto* languages = settings->findChild<QLineEdit*>("subtitlesLanguages");
    ASSERT_NE(charset, nullptr);
    ASSERT_NE(languages, nullptr);
    charset->setText(" WINDOWS-1250 ");
    emit charset->editingFinished();
    languages->setText("pt-BR, en");
    emit languages->editingFinished();
    EXPECT_EQ(stored_subtitles_charset(), "WINDOWS-1250");
    EXPECT_EQ(stored_subtitles_languages(), (std::vector<std::string>{"pt", "en"}));
    {
        const auto asked = subtitles_for_cast(*s);
        EXPECT_EQ(asked.choice.encoding, "WINDOWS-1250");
        EXPECT_EQ(asked.choice.languages, (std::vector<std::string>{"pt", "en"}));
    }
    charset->setText("");
    emit charset->editingFinished();
    languages->setText("fr");
    emit languages->editingFinished();

    velza::testing::TempDir dir;
    const std::string eng = dir.write("eng.src", "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
    const std::string fra = dir.write("fra.src", velza::testing::kFrenchSrt);
    const std::string media = dir.path() + "/movie.mkv";
    ASSERT_TRUE(velza::testing::make_mkv_with_text_tracks(media, 1, eng, "eng", fra, "fra"));
    (void)dir.write("movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    (void)dir.write("movie.fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    ASSERT_EQ(
        ::symlink((dir.path() + "/movie.srt").c_str(), (dir.path() + "/movie.es.srt").c_str()), 0);
    SubtitlesPicker* picker = s->subs_picker;
    ASSERT_NE(picker, nullptr);

    media_chosen(*s, media);
    // The tracks come once ffprobe has read the file, aside.
    ASSERT_TRUE(wait_until([&] { return picker->count() == 5; }, 10000))
        << labels(picker).join("|").toStdString();
    EXPECT_EQ(labels(picker),
              (QStringList{"None", "movie.fr.srt (fr)", "movie.srt", "Track 0: eng, text (subrip)",
                           "Track 1: fra, text (subrip)"}));
    EXPECT_EQ(picker->currentText(), "movie.fr.srt (fr)") << "the file in the preferred language";
    auto asked = subtitles_for_cast(*s);
    EXPECT_EQ(asked.file, dir.path() + "/movie.fr.srt");
    EXPECT_EQ(asked.choice.track, "");
    EXPECT_FALSE(asked.choice.named) << "found, not named: a fault does not stop the cast";
    EXPECT_EQ(asked.choice.languages, (std::vector<std::string>{"fr"}));
    EXPECT_EQ(s->subs_text->text(), "movie.fr.srt");

    // Choosing a track, then "None".
    emit picker->activated(4);
    asked = subtitles_for_cast(*s);
    EXPECT_EQ(asked.file, "");
    EXPECT_EQ(asked.choice.track, "1");
    emit picker->activated(0);
    asked = subtitles_for_cast(*s);
    EXPECT_EQ(asked.file, "");
    EXPECT_EQ(asked.choice.track, "");

    // The custom file takes the picker's place and is named by the user.
    tab->custom_subs->setChecked(true);
    EXPECT_TRUE(picker->isHidden());
    EXPECT_FALSE(s->subs_text->isHidden());
    subs_chosen(*s, dir.path() + "/movie.srt");
    asked = subtitles_for_cast(*s);
    EXPECT_EQ(asked.file, dir.path() + "/movie.srt");
    EXPECT_TRUE(asked.choice.named);
    tab->custom_subs->setChecked(false);
    EXPECT_FALSE(picker->isHidden());
    EXPECT_TRUE(s->subs_text->isHidden());

    // No file beside the media: a text track in a preferred language is chosen.
    for (const char* name : {"movie.srt", "movie.fr.srt", "movie.es.srt"}) {
        ASSERT_EQ(::unlink((dir.path() + "/" + name).c_str()), 0);
    }
    media_chosen(*s, media);
    ASSERT_TRUE(wait_until([&] { return picker->count() == 3; }, 10000));
    EXPECT_EQ(picker->currentText(), "Track 1: fra, text (subrip)");
    EXPECT_EQ(subtitles_for_cast(*s).choice.track, "1");
    languages->setText("");
    emit languages->editingFinished();
    delete settings;
}

TEST(SubtitlesPicker, BurnInBox) {
    auto [s, tab] = build_main();
    EXPECT_EQ(tab->burn_subs->text(), "Burn in subtitles");
    if (tab->burn_subs->isEnabled()) {
        tab->burn_subs->setChecked(true);
        EXPECT_TRUE(subtitles_for_cast(*s).choice.burn_in);
        tab->burn_subs->setChecked(false);
        EXPECT_FALSE(subtitles_for_cast(*s).choice.burn_in);
    }
}

TEST(SubtitlesPicker, FoundSubtitlesLeftOutAreShownUnderTheCheckBoxes) {
    auto [s, tab] = build_main();
    show_subtitles_notes({"subtitles: /films/a.srt"}, *s);
    EXPECT_TRUE(s->transcode_note->isHidden()) << "what was chosen needs no note";
    show_subtitles_notes({"subtitles error: /films/a.srt: no subtitle cue"}, *s);
    EXPECT_TRUE(wait_until([&] { return !s->transcode_note->isHidden(); }));
    EXPECT_EQ(s->transcode_note->text(), "subtitles error: /films/a.srt: no subtitle cue");
}

}  // namespace
}  // namespace velza::gui
