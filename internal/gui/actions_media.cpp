// Media and subtitle choice: the two file dialogs, the subtitle file beside the media, the clear
// buttons, the preview and the step to the next media file of the folder.

#include <fcntl.h>
#include <unistd.h>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTreeView>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/stream.h"
#include "internal/gui/actions.h"
#include "internal/gui/media_names.h"
#include "internal/gui/ui_thread.h"
#include "utils/dlnatools.h"

namespace velza::gui {

namespace {

std::string lowerFirstReason(const char* reason) {
    std::string r = reason;
    if (!r.empty()) {
        r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    }
    return r;
}

// Opens a file for reading, the error in the common "open <path>: <reason>" form.
Result<std::unique_ptr<ByteStream>> openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("open " + path + ": " + lowerFirstReason(std::strerror(errno)));
    }
    return fd_stream(fd);
}

// Whether the folder can be listed; the error when it can't.
Status listableFolder(const std::string& folder) {
    StatFault fault = StatFault::None;
    if (auto st = stat_path(folder, &fault); !st) {
        return fail_wrap("uri is not listable", st.error());
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return fail("uri is not listable: " + folder);
    }
    return {};
}

QString filterOf(const QString& name, const std::vector<std::string>& exts) {
    QStringList patterns;
    for (const auto& e : exts) {
        patterns << QStringLiteral("*") + QString::fromStdString(e);
    }
    return QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
}

void setText(QLineEdit* edit, const std::string& text) {
    if (edit == nullptr) {
        return;
    }
    post([edit, t = QString::fromStdString(text)] { edit->setText(t); }, edit);
}

bool customSubs(NewScreen& s) {
    QCheckBox* box = s.CustomSubsCheck;
    if (box == nullptr) {
        return false;
    }
    return readOnGui([box] { return box->isChecked(); }, box).value_or(false);
}

// Opens a file dialog on the main window, sized from the window, with the filter and the
// starting folder; onChosen gets the chosen path on the GUI thread.
void openDialog(NewScreen& s, const QString& title, const QString& filter,
                const std::string& folder, std::function<void(const std::string&)> onChosen) {
    QMainWindow* window = s.Current;
    post(
        [window, title, filter, folder, onChosen = std::move(onChosen)] {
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
            const QSize canvas = window ? window->size() : QSize(800, 600);
            dialog->resize(static_cast<int>(canvas.width() * 1.2),
                           static_cast<int>(canvas.height() * 1.3));
            QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                             [onChosen](const QString& file) {
                                 if (!file.isEmpty()) {
                                     onChosen(file.toStdString());
                                 }
                             });
            dialog->open();
        },
        window);
}

// A picture scaled to fit its window, its aspect ratio kept.
class ImageView : public QWidget {
  public:
    explicit ImageView(const QString& path) : image_(path) { setAttribute(Qt::WA_DeleteOnClose); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        if (image_.isNull()) {
            return;
        }
        const QPixmap scaled = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    }

  private:
    QPixmap image_;
};

}  // namespace

void mediaAction(NewScreen& s) {
    std::string folder;
    {
        std::lock_guard lk(s.fieldsMu);
        folder = s.currentmfolder;
    }
    if (!folder.empty()) {
        if (auto st = listableFolder(folder); !st) {
            check(s.Current, st);
            folder.clear();  // the dialog then opens where Qt chooses
        }
    }
    openDialog(s, QStringLiteral("Select Media File"),
               filterOf(QStringLiteral("Media files"), s.mediaFormats), folder,
               [&s](const std::string& path) { mediaChosen(s, path); });
}

void subsAction(NewScreen& s) {
    std::string folder;
    {
        std::lock_guard lk(s.fieldsMu);
        folder = s.currentmfolder;
    }
    if (!folder.empty()) {
        if (auto st = listableFolder(folder); !st) {
            check(s.Current, st);
            return;
        }
    }
    openDialog(s, QStringLiteral("Select Subtitles File"),
               filterOf(QStringLiteral("Subtitles"), {".srt"}), folder,
               [&s](const std::string& path) { subsChosen(s, path); });
}

void mediaChosen(NewScreen& s, const std::string& path) {
    const std::string abs = absolute_path(path);
    setText(s.MediaText, baseName(path));
    {
        std::lock_guard lk(s.fieldsMu);
        s.mediafile = abs;
    }
    if (!customSubs(s)) {
        selectSubs(abs, s);
    }
    std::lock_guard lk(s.fieldsMu);
    s.currentmfolder = dirName(abs);
}

void subsChosen(NewScreen& s, const std::string& path) {
    const std::string abs = absolute_path(path);
    setText(s.SubsText, baseName(path));
    std::lock_guard lk(s.fieldsMu);
    s.subsfile = abs;
}

void selectSubs(const std::string& mediaPath, NewScreen& s) {
    std::string candidate = subsCandidate(mediaPath);
    StatFault fault = StatFault::None;
    if (auto st = stat_path(candidate, &fault); !st && fault == StatFault::NotExist) {
        candidate.clear();
    }
    setText(s.SubsText, candidate.empty() ? std::string() : baseName(candidate));
    std::lock_guard lk(s.fieldsMu);
    s.subsfile = candidate;
}

void clearmediaAction(NewScreen& s) {
    setText(s.MediaText, "");
    std::lock_guard lk(s.fieldsMu);
    s.mediafile.clear();
}

void clearsubsAction(NewScreen& s) {
    setText(s.SubsText, "");
    std::lock_guard lk(s.fieldsMu);
    s.subsfile.clear();
}

void previewmedia(NewScreen& s) {
    std::string media;
    {
        std::lock_guard lk(s.fieldsMu);
        media = s.mediafile;
    }
    if (media.empty()) {
        check(s.Current, Error("please select a media file"));
        return;
    }
    std::string type;
    auto file = openForReading(media);
    if (!file) {
        check(s.Current, file.error());
    }
    if (file) {
        auto mime = utils::GetMimeDetailsFromFile(**file);
        if (!mime) {
            check(s.Current, mime.error());
        } else {
            type = *mime;
        }
    } else {
        // The classification has nothing to read; its complaint adds nothing to the one above.
    }
    if (type.substr(0, type.find('/')) == "image") {
        post([media] {
            auto* w = new ImageView(QString::fromStdString(media));
            w->setWindowTitle(QString::fromStdString(baseName(media)));
            w->resize(800, 600);
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                w->move(screen->availableGeometry().center() - w->rect().center());
            }
            w->show();
        });
        return;
    }
    const bool opened =
        readOnGui([media] {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(media)));
        }).value_or(false);
    if (!opened) {
        check(s.Current, Error("could not open " + media + " with the default application"));
    }
}

void selectNextMedia(NewScreen& s) {
    std::string media;
    {
        std::lock_guard lk(s.fieldsMu);
        media = s.mediafile;
    }
    const std::string folder = dirName(media);
    std::vector<std::string> entries;
    if (auto listed = list_dir(folder); listed) {
        entries = std::move(*listed);
    } else {
        check(s.Current, listed.error());
    }
    auto next = nextMediaName(entries, folder, baseName(media), s.mediaFormats);
    if (!next) {
        return;
    }
    const std::string path = joinPath(folder, *next);
    setText(s.MediaText, *next);
    {
        std::lock_guard lk(s.fieldsMu);
        s.mediafile = path;
    }
    if (!customSubs(s)) {
        selectSubs(path, s);
    }
}

}  // namespace velza::gui
