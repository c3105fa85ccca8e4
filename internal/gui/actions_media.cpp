// Media and subtitle choice: the two file dialogs, the subtitle file beside the media, the clear
// buttons, the preview and the step to the next media file of the folder.

#include <fcntl.h>
#include <unistd.h>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QTreeView>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/stream.h"
#include "internal/gui/actions.h"
#include "internal/gui/error_dialog.h"
#include "internal/gui/media_names.h"
#include "internal/gui/start.h"
#include "internal/gui/subtitles_picker.h"
#include "internal/gui/ui_thread.h"
#include "utils/dlna.h"
#include "utils/subtitle_sources.h"

namespace velza::gui {

namespace {

// Whether the folder can be listed; the error when it can't.
Status listable_folder(const std::string& folder) {
    // The fault kind is collected but not looked at: here a failed stat of whatever kind makes the
    // folder unlistable.
    StatFault fault = StatFault::None;
    if (auto st = stat_path(folder, &fault); !st) {
        return fail_wrap("uri is not listable", st.error());
    }
    std::error_code ec;
    // The path may exist and still be a plain file. The overload with an error code doesn't throw;
    // an error reads as false and ends in the same message.
    if (!std::filesystem::is_directory(folder, ec)) {
        return fail("uri is not listable: " + folder);
    }
    return {};
}

// Builds a Qt name filter: "Subtitles" with {".srt"} gives "Subtitles (*.srt)". The extensions
// bring their own dot, and Qt expects a space between patterns.
QString filter_of(const QString& name, const std::vector<std::string>& exts) {
    QStringList patterns;
    for (const auto& e : exts) {
        patterns << QStringLiteral("*") + QString::fromStdString(e);
    }
    return QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
}

// Usable from a worker thread, as select_next_media does: the widget is touched in the posted call
// alone, and the text is converted and copied before that.
void set_text_later(QLineEdit* edit, const std::string& text) {
    if (edit == nullptr) {
        return;
    }
    post([edit, t = QString::fromStdString(text)] { edit->setText(t); }, edit);
}

// A missing box or a read without an answer counts as unticked, so the automatic subtitle choice
// goes ahead. Both callers ask with fields_mu released, so the lock isn't held while the GUI
// thread answers.
bool custom_subs(DesktopState& s) {
    QCheckBox* box = s.custom_subs;
    if (box == nullptr) {
        return false;
    }
    return read_on_gui([box] { return box->isChecked(); }, box).value_or(false);
}

// Opens a file dialog on the main window, sized from the window, with the filter and the
// starting folder; on_chosen gets the chosen path on the GUI thread.
void open_dialog(DesktopState& s, const QString& title, const QString& filter,
                 const std::string& folder, std::function<void(const std::string&)> on_chosen) {
    QMainWindow* window = s.window;
    post(
        [window, title, filter, folder, on_chosen = std::move(on_chosen)] {
            auto* dialog = new QFileDialog(window, title, QString::fromStdString(folder), filter);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setFileMode(QFileDialog::ExistingFile);
            dialog->setAcceptMode(QFileDialog::AcceptOpen);
            // Qt's own dialog looks the same on every desktop and works without a portal.
            dialog->setOption(QFileDialog::DontUseNativeDialog);
            // Qt's detail view keeps narrow fixed columns that cut sizes and dates short in a
            // dialog this wide: the name takes the free width, the others fit their text.
            if (auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
                QHeaderView* header = tree->header();
                header->setStretchLastSection(false);
                header->setSectionResizeMode(0, QHeaderView::Stretch);
                for (int column = 1; column < header->count(); ++column) {
                    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
                }
            }
            // Somewhat larger than the main window, yet within its screen's free area with
            // room for the title bar: at scale 2 or on a small screen the name field and the
            // Open and Cancel buttons at the bottom stay reachable.
            const QSize canvas = window ? window->size() : QSize(800, 600);
            place_on_screen(dialog,
                            QSize(static_cast<int>(canvas.width() * 1.2),
                                  static_cast<int>(canvas.height() * 1.3)),
                            window ? window->screen() : nullptr);
            QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                             [on_chosen](const QString& file) {
                                 if (!file.isEmpty()) {
                                     on_chosen(file.toStdString());
                                 }
                             });
            dialog->open();
        },
        window);
}

// A picture scaled to fit its window, its aspect ratio kept.
class ImageView : public QWidget {
  public:
    // The viewer is created without a parent or owner, so it has to delete itself on closing.
    explicit ImageView(const QString& path) : image_(path) { setAttribute(Qt::WA_DeleteOnClose); }

  protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        // A picture Qt can't decode leaves the pixmap null, and the window then shows its plain
        // background.
        if (image_.isNull()) {
            return;
        }
        // Each paint scales from the untouched original, so repeated resizing loses no quality. A
        // 1600x800 picture in an 800x600 window becomes 800x400 and is drawn at (0, 100).
        const QPixmap scaled = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    }

  private:
    QPixmap image_;
};

}  // namespace

void media_action(DesktopState& s) {
    std::string folder;
    {
        // The lock covers just the copy; the disk check and the dialog work on the local string.
        std::lock_guard lk(s.fields_mu);
        folder = s.media_folder;
    }
    if (!folder.empty()) {
        if (auto st = listable_folder(folder); !st) {
            report_error(s.window, st);
            folder.clear();  // the dialog then opens where Qt chooses
        }
    }
    open_dialog(s, QStringLiteral("Select Media File"),
                filter_of(QStringLiteral("Media files"), s.media_extensions), folder,
                [&s](const std::string& path) { media_chosen(s, path); });
}

void subs_action(DesktopState& s) {
    std::string folder;
    {
        std::lock_guard lk(s.fields_mu);
        folder = s.media_folder;
    }
    if (!folder.empty()) {
        if (auto st = listable_folder(folder); !st) {
            report_error(s.window, st);
            return;
        }
    }
    open_dialog(s, QStringLiteral("Select Subtitles File"),
                filter_of(QStringLiteral("Subtitles"), {".srt", ".vtt", ".ass", ".ssa", ".sub"}),
                folder, [&s](const std::string& path) { subs_chosen(s, path); });
}

void media_chosen(DesktopState& s, const std::string& path) {
    const std::string abs = absolute_path(path);
    set_text_later(s.media_text, base_name(path));
    {
        std::lock_guard lk(s.fields_mu);
        s.media_file = abs;
    }
    if (!custom_subs(s)) {
        select_subs(abs, s);
    }
    {
        std::lock_guard lk(s.fields_mu);
        s.media_folder = dir_name(abs);
    }
    clear_stale_line(s);
}

void subs_chosen(DesktopState& s, const std::string& path) {
    // Chosen by the user: a link is followed now, once (found ones are never followed).
    const std::string abs = resolve_existing(path);
    set_text_later(s.subs_text, base_name(path));
    std::lock_guard lk(s.fields_mu);
    s.subtitles_file = abs;
}

void select_subs(const std::string& media_path, DesktopState& s) {
    // movie.srt and movie.LANG.srt (.vtt, .ass) beside the media, the preferred language first,
    // and the media's own tracks; a link beside the media is never used.
    offer_subtitles(media_path, s);
}

// Path and text are both cleared, since play_action asks for a media file only when both are
// empty. The folder is kept for the next dialog.
void clear_media_action(DesktopState& s) {
    set_text_later(s.media_text, "");
    std::lock_guard lk(s.fields_mu);
    s.media_file.clear();
}

void clear_subs_action(DesktopState& s) {
    set_text_later(s.subs_text, "");
    if (SubtitlesPicker* picker = s.subs_picker) {
        post([picker] { picker->setCurrentIndex(0); }, picker);
    }
    std::lock_guard lk(s.fields_mu);
    s.subtitles_file.clear();
    s.subtitles_track.clear();
}

void previewmedia(DesktopState& s) {
    std::string media;
    {
        std::lock_guard lk(s.fields_mu);
        media = s.media_file;
    }
    if (media.empty()) {
        report_error(s.window, Error("please select a media file"));
        return;
    }
    std::string type;
    auto file = open_for_reading(media);
    if (!file) {
        report_error(s.window, file.error());
    }
    if (file) {
        auto mime = utils::mime_type_of_file(**file);
        if (!mime) {
            report_error(s.window, mime.error());
        } else {
            type = *mime;
        }
    } else {
        // The classification has nothing to read; its complaint adds nothing to the one above.
    }
    if (type.substr(0, type.find('/')) == "image") {
        QMainWindow* window = s.window;
        post([media, window] {
            auto* w = new ImageView(QString::fromStdString(media));
            w->setWindowTitle(QString::fromStdString(base_name(media)));
            // 800x600 where that fits; on a screen no larger, cut to its free area with room
            // for the title bar, so the bottom of the picture is not lost below the screen.
            place_on_screen(w, QSize(800, 600), window ? window->screen() : nullptr);
            w->show();
        });
        return;
    }
    const bool opened =
        read_on_gui([media] {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(media)));
        }).value_or(false);
    if (!opened) {
        // The dialog opens with the plain sentence for "no default application"; the type and
        // the path stay in its details.
        report_error(s.window, wrap(std::string(kNoDefaultApplication) + " for " +
                                        (type.empty() ? std::string("this file") : type),
                                    Error("could not open " + media)));
    }
}

namespace {

// The name after the chosen file's among the media files of its folder (the first after the
// last), and the folder; nothing when the chosen file is not one of them.
// quiet: a folder that cannot be listed is not reported (a look ahead that chooses nothing).
std::optional<std::pair<std::string, std::string>> next_of_chosen(DesktopState& s,
                                                                  std::string& current,
                                                                  bool quiet = false) {
    {
        std::lock_guard lk(s.fields_mu);
        current = s.media_file;
    }
    const std::string folder = dir_name(current);
    std::vector<std::string> entries;
    if (auto listed = list_dir(folder); listed) {
        entries = std::move(*listed);
    } else if (!quiet) {
        report_error(s.window, listed.error());
    }
    auto next = next_media_name(entries, folder, base_name(current), s.media_extensions);
    if (!next) {
        return std::nullopt;
    }
    return std::make_pair(folder, *next);
}

}  // namespace

bool last_media_of_folder(DesktopState& s) {
    std::string current;
    auto next = next_of_chosen(s, current);
    // The entries are in name order: the next one goes round when it is not after this one.
    return next && next->second <= base_name(current);
}

bool select_next_media(DesktopState& s) {
    std::string current;
    auto next = next_of_chosen(s, current);
    if (!next) {
        return false;
    }
    const bool went_round = next->second <= base_name(current);
    const std::string path = join_path(next->first, next->second);
    set_text_later(s.media_text, next->second);
    {
        std::lock_guard lk(s.fields_mu);
        s.media_file = path;
    }
    if (!custom_subs(s)) {
        select_subs(path, s);
    }
    return went_round;
}

std::optional<MediaChoice> peek_next_media(DesktopState& s) {
    std::string current;
    auto next = next_of_chosen(s, current, true);
    if (!next) {
        return std::nullopt;
    }
    MediaChoice choice{.media_file = join_path(next->first, next->second),
                       .went_round = next->second <= base_name(current)};
    if (custom_subs(s)) {
        // The file named by hand stays with every media file.
        std::lock_guard lk(s.fields_mu);
        choice.subtitles_file = s.subtitles_file;
        return choice;
    }
    // What offer_subtitles takes at once for that media: the file beside it in a preferred
    // language (a track inside it is picked later, after the cast has begun).
    if (auto pick = utils::pick_external_subtitles(
            utils::find_external_subtitles(choice.media_file), stored_subtitles_languages())) {
        choice.subtitles_file = pick->path;
    }
    return choice;
}

}  // namespace velza::gui
