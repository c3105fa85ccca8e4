// The subtitles choice of the main tab, the burn-in box and the subtitles' Settings entries.

#include "internal/gui/subtitles_picker.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSettings>

#include "base/process.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/media_names.h"
#include "internal/gui/settings.h"
#include "internal/gui/ui_thread.h"
#include "internal/gui/visible_check_box.h"
#include "utils/subtitle_sources.h"

namespace velza::gui {

namespace {

// Keeps one subtitles choice in the shared record, as a file path or a track number, and keeps the
// widgets in step with it. Finding media sets that choice twice at most: first from the files
// beside it, then, once a worker has probed the media, perhaps from a track. A user's pick takes
// the same way into the record through take_offer. A cast later reads the record together with the
// stored charset and languages. Fields shared between threads are guarded by fields_mu, and widget
// changes go through post.
constexpr char kCharsetKey[] = "SubtitlesCharset";
constexpr char kLanguagesKey[] = "SubtitlesLanguages";

QString offer_label(const utils::ExternalSubtitles& f) {
    QString label = QString::fromStdString(base_name(f.path));
    if (!f.language.empty()) {
        label += QStringLiteral(" (%1)").arg(QString::fromStdString(f.language));
    }
    return label;
}

// A track numbered 2 without a language starts as "Track 2: no language", followed by its kind
// and, in brackets, its codec.
QString offer_label(const utils::EmbeddedTrack& t) {
    QString label = QStringLiteral("Track %1: ").arg(t.number);
    label +=
        t.language.empty() ? QStringLiteral("no language") : QString::fromStdString(t.language);
    // The two-argument arg fills both places in one pass, so a percent sign inside the kind is not
    // taken for a place marker.
    label += QStringLiteral(", %1 (%2)")
                 .arg(QString::fromStdString(t.kind()), QString::fromStdString(t.codec));
    return label;
}

// The choice as the cast and the display entry see it.
void take_offer(DesktopState& s, const SubtitlesOffer& offer) {
    // On the GUI thread post runs setText at once, so this comes before fields_mu is taken and no
    // text-change handler runs under the lock.
    if (s.subs_text != nullptr) {
        QLineEdit* entry = s.subs_text;
        const QString shown =
            offer.file.empty() ? QString() : QString::fromStdString(base_name(offer.file));
        post([entry, shown] { entry->setText(shown); }, entry);
    }
    // File and track change under one lock, so a cast never reads the file of one offer with the
    // track of another. "None" empties both.
    std::lock_guard lk(s.fields_mu);
    s.subtitles_file = offer.file;
    s.subtitles_track = offer.track;
}

}  // namespace

SubtitlesPicker::SubtitlesPicker(DesktopState& screen, QWidget* parent)
    : QComboBox(parent), screen_(screen) {
    setAccessibleName(QStringLiteral("Subtitles choice"));
    setToolTip(QStringLiteral("The subtitles found beside the media or inside it"));
    // The width does not follow the longest entry, so a long file name can't widen the window.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    set_offers({SubtitlesOffer{QStringLiteral("None"), {}, {}}}, 0);
    // activated fires only when the user picks an entry, not when set_offers fills the list; code
    // that changes the selection must call take_offer itself.
    connect(this, &QComboBox::activated, this, [this](int index) { chosen(index); });
}

// Entry i of the box stands for offers_[i], which chosen relies on, so both are always replaced
// together. It does not touch the record. GUI thread only.
void SubtitlesPicker::set_offers(std::vector<SubtitlesOffer> offers, int chosen) {
    offers_ = std::move(offers);
    clear();
    for (const auto& o : offers_) {
        addItem(o.label);
    }
    setCurrentIndex(chosen);
}

void SubtitlesPicker::chosen(int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < offers_.size()) {
        take_offer(screen_, offers_[static_cast<std::size_t>(index)]);
    }
}

void SubtitlesPicker::follow(QCheckBox* custom_subs, QWidget* custom_entry) {
    auto show = [this, custom_entry](bool custom) {
        setVisible(!custom);
        custom_entry->setVisible(custom);
    };
    // toggled reports only changes, so the state at the start is applied by hand.
    show(custom_subs->isChecked());
    connect(custom_subs, &QCheckBox::toggled, this, show);
}

void offer_subtitles(const std::string& media_path, DesktopState& s) {
    const auto languages = stored_subtitles_languages();
    const auto found = utils::find_external_subtitles(media_path);
    const auto pick = utils::pick_external_subtitles(found, languages);
    std::vector<SubtitlesOffer> offers = {SubtitlesOffer{QStringLiteral("None"), {}, {}}};
    int chosen = 0;
    for (const auto& f : found) {
        // The size before the push is the index the file will get: with "None" and one file
        // already listed, a picked second file gets 2. Without a pick, 0 keeps "None".
        if (pick && pick->path == f.path) {
            chosen = static_cast<int>(offers.size());
        }
        offers.push_back(SubtitlesOffer{offer_label(f), f.path, {}});
    }
    // The record is set before any widget or probe, so a cast started right away already uses this
    // choice, even when there is no picker.
    take_offer(s, offers[static_cast<std::size_t>(chosen)]);
    SubtitlesPicker* picker = s.subs_picker;
    if (picker == nullptr) {
        return;
    }
    post([picker, offers, chosen] { picker->set_offers(offers, chosen); }, picker);
    // ffprobe reads the file: aside, and only while that media is still the one chosen.
    std::weak_ptr<DesktopState> weak = s.weak_from_this();
    // The worker holds only a weak reference while it probes, so a slow ffprobe does not keep the
    // record alive.
    spawn([weak, media_path, offers, chosen, languages, picker, any_file = !found.empty()] {
        auto tracks = utils::probe_subtitle_tracks(media_path);
        auto st = weak.lock();
        if (!tracks || tracks->empty() || !st) {
            return;
        }
        {
            // media_file must hold media_path by now, or the tracks are dropped. The lock ends
            // with this block because take_offer takes fields_mu again.
            std::lock_guard lk(st->fields_mu);
            if (st->media_file != media_path) {
                return;
            }
        }
        auto all = offers;
        int now = chosen;
        // A file beside the media rules out choosing a track, so now stays equal to chosen; the
        // tracks are still listed.
        const auto preferred = any_file ? std::nullopt : utils::preferred_track(*tracks, languages);
        for (const auto& t : *tracks) {
            if (preferred && preferred->number == t.number) {
                now = static_cast<int>(all.size());
            }
            all.push_back(SubtitlesOffer{offer_label(t), {}, std::to_string(t.number)});
        }
        // Only a preferred track moves the choice. With no files and the second track preferred,
        // now becomes 2 while chosen is 0.
        if (now != chosen) {
            take_offer(*st, all[static_cast<std::size_t>(now)]);
        }
        post([picker, all, now] { picker->set_offers(all, now); }, picker);
    });
}

DesktopSubtitles subtitles_for_cast(DesktopState& s) {
    DesktopSubtitles out;
    QCheckBox* box = s.custom_subs;
    // Read before fields_mu is taken: this waits for the GUI thread, whose burn-in handler takes
    // the same lock, so waiting while holding it could deadlock. A dropped read counts as
    // unchecked.
    const bool custom =
        box != nullptr && read_on_gui([box] { return box->isChecked(); }, box).value_or(false);
    {
        std::lock_guard lk(s.fields_mu);
        out.file = s.subtitles_file;
        // A file chosen by hand replaces the picker's choice, so a track left over from it must
        // not reach the cast.
        out.choice.track = custom ? std::string() : s.subtitles_track;
        out.choice.burn_in = s.burn_subtitles;
    }
    // A ticked box without a file does not count as subtitles named by the user.
    out.choice.named = custom && !out.file.empty();
    out.choice.encoding = stored_subtitles_charset();
    out.choice.languages = stored_subtitles_languages();
    return out;
}

void show_subtitles_notes(const std::vector<std::string>& notes, DesktopState& s) {
    QStringList errors;
    for (const auto& note : notes) {
        // Other notes are passed over, and with no errors the note line is left as it is.
        if (note.starts_with("subtitles error: ")) {
            errors << QString::fromStdString(note);
        }
    }
    if (!errors.isEmpty()) {
        show_transcode_note(errors.join(QLatin1Char('\n')), s);
    }
}

QCheckBox* make_burn_in_box(DesktopState& s, QWidget* parent) {
    auto* box = new VisibleCheckBox(QStringLiteral("Burn in subtitles"), parent);
    if (find_executable("ffmpeg")) {
        box->setToolTip(QStringLiteral(
            "Draw the subtitles into the video (it is transcoded): for TVs that show none"));
    } else {
        box->setEnabled(false);
        box->setToolTip(QStringLiteral("ffmpeg was not found on the search path"));
    }
    // The handler keeps a plain pointer, so the record must outlive the box.
    DesktopState* sp = &s;
    QObject::connect(box, &QCheckBox::toggled, box, [sp](bool on) {
        std::lock_guard lk(sp->fields_mu);
        sp->burn_subtitles = on;
    });
    return box;
}

std::string stored_subtitles_charset() {
    // A missing key gives an empty string, which stands for detection.
    return preferences()->value(kCharsetKey).toString().trimmed().toStdString();
}

std::vector<std::string> stored_subtitles_languages() {
    return utils::preferred_languages(preferences()->value(kLanguagesKey).toString().toStdString());
}

QWidget* subtitles_settings(QWidget* parent) {
    auto* content = new QWidget(parent);
    auto* charset = new QLineEdit(content);
    charset->setObjectName(QStringLiteral("subtitlesCharset"));
    charset->setPlaceholderText(QStringLiteral("detected (e.g. WINDOWS-1251, ISO-8859-15)"));
    charset->setText(QString::fromStdString(stored_subtitles_charset()));
    auto* languages = new QLineEdit(content);
    languages->setObjectName(QStringLiteral("subtitlesLanguages"));
    // The languages used when the setting is empty are shown as the placeholder, so the user sees
    // the fallback without it being stored.
    const auto from_env = utils::preferred_languages();
    QStringList shown;
    for (const auto& l : from_env) {
        shown << QString::fromStdString(l);
    }
    languages->setPlaceholderText(shown.isEmpty() ? QStringLiteral("e.g. fr,en")
                                                  : shown.join(QLatin1Char(',')));
    languages->setText(preferences()->value(kLanguagesKey).toString());
    // editingFinished comes on Return or when the field loses focus, so half-typed text is not
    // stored at each key.
    QObject::connect(charset, &QLineEdit::editingFinished, charset, [charset] {
        preferences()->setValue(kCharsetKey, charset->text().trimmed());
    });
    QObject::connect(languages, &QLineEdit::editingFinished, languages, [languages] {
        preferences()->setValue(kLanguagesKey, languages->text().trimmed());
    });
    auto* form = new QFormLayout(content);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(QStringLiteral("Subtitles charset"), charset);
    form->addRow(QStringLiteral("Subtitles languages"), languages);
    return content;
}

}  // namespace velza::gui
