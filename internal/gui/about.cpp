// The About tab and the version check against the latest-release page.

#include "internal/gui/about.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http_client.h"
#include "base/url.h"
#include "base/version.h"
#include "internal/gui/gui.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

constexpr char kAuthorLine[] = "Velza maintainers - maintainers@velza.example.org";
constexpr char kLicenseLine[] = "MIT License";

// A decimal integer: an optional sign and digits only, nothing else, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (magnitude > kMax + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

std::string withoutDots(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '.') {
            out += c;
        }
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The last element of a slash-separated path, trailing slashes ignored; "." for an empty one and
// "/" for a path of slashes only, as common path libraries answer.
std::string lastElement(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string trimV(std::string_view s) {
    while (!s.empty() && s.front() == 'v') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == 'v') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

void setButtonEnabled(QPushButton* button, bool enabled) {
    if (button != nullptr) {
        post([button, enabled] { button->setEnabled(enabled); }, button);
    }
}

// Runs the check on a thread of its own, keeping the record alive while it runs.
void startCheck(NewScreen& screen) {
    // Disabled here already, on the GUI thread, so a second click before the check's own thread
    // gets going cannot start a second check.
    setButtonEnabled(screen.CheckVersion, false);
    std::shared_ptr<NewScreen> keep = screen.weak_from_this().lock();
    NewScreen* record = &screen;
    spawn([keep, record] { checkVersion(*record); });
}

// The rendered About text. Qt bakes the palette's link colour into the document when it reads
// Markdown, so the text is rendered again whenever the palette changes; otherwise the e-mail link
// would keep the light variant's dark blue on a dark window.
class AboutText : public QTextBrowser {
  public:
    AboutText(QString markdown, QWidget* parent)
        : QTextBrowser(parent), markdown_(std::move(markdown)) {
        setOpenExternalLinks(true);
        setFrameShape(QFrame::NoFrame);
        viewport()->setAutoFillBackground(false);
        render();
    }

  protected:
    void changeEvent(QEvent* event) override {
        QTextBrowser::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) {
            render();
        }
    }

  private:
    void render() {
        setMarkdown(markdown_);
        // Every block centred: headings, rule, text and links alike.
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        cursor.mergeBlockFormat(centred);
    }

    QString markdown_;
};

}  // namespace

QString aboutMarkdown(const std::string& version) {
    QString md;
    md += "\n";
    md += "# Velza\n";
    md += "\n";
    md += "Cast your media files to UPnP/DLNA Media Renderers and Smart TVs\n";
    md += "\n";
    md += "---\n";
    md += "\n";
    md += "## Author\n";
    md += QString::fromUtf8(kAuthorLine) + "\n";
    md += "\n";
    md += "## License\n";
    md += QString::fromUtf8(kLicenseLine) + "\n";
    md += "\n";
    md += "## Version\n";
    md += "\n";
    md += QString::fromStdString(version);
    return md;
}

QWidget* aboutWindow(NewScreen& screen) {
    auto* content = new QWidget;

    auto* text = new AboutText(aboutMarkdown(screen.version), content);
    text->setObjectName(QStringLiteral("aboutText"));

    auto* github = new QPushButton(QStringLiteral("Github page"), content);
    // Handing the address to the desktop's browser starts a separate program and returns; it does
    // not wait on the network, so the GUI thread may do it.
    QObject::connect(github, &QPushButton::clicked, github,
                     [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(project_url()))); });

    auto* checkButton = new QPushButton(QStringLiteral("Check version"), content);
    QObject::connect(checkButton, &QPushButton::clicked, checkButton,
                     [&screen] { startCheck(screen); });
    screen.CheckVersion = checkButton;

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(github);
    buttons->addWidget(checkButton);
    buttons->addStretch(1);

    auto* box = new QVBoxLayout(content);
    box->addWidget(text, 1);
    box->addLayout(buttons);
    return content;
}

void checkVersion(NewScreen& screen) {
    checkVersion(screen, releases_url());
}

void checkVersion(NewScreen& screen, const std::string& releasesURL) {
    QPushButton* button = screen.CheckVersion;
    QWidget* window = screen.Current;
    setButtonEnabled(button, false);
    struct Reenable {
        QPushButton* button;
        ~Reenable() { setButtonEnabled(button, true); }
    } reenable{button};

    const Error errRedirectChecker("redirect");
    const Error errDevelop("failed to get version info - on develop or non-compiled version");
    const Error errFetch("failed to get version info - check your internet connection");
    auto fetchFailed = [&] { showError(window, errFetch.message()); };

    const auto current = parseDecimal(trimSpace(withoutDots(screen.version)));
    if (!current) {
        showError(window, errDevelop.message());
        return;
    }

    auto base = parse_url(releasesURL);
    if (!base || !base->is_abs() || base->host.empty()) {
        fetchFailed();
        return;
    }
    HttpRequest req;
    req.method = "GET";
    req.url = releasesURL;

    // The release page names the newest version only in its redirect, so the first redirect is
    // where the exchange ends; following it would fetch a whole page for nothing.
    std::optional<Error> hookErr;
    HttpOptions opts;
    opts.timeout = std::chrono::seconds(3);
    opts.stop_at_redirect = [&](const std::string&) {
        hookErr = errRedirectChecker;
        return true;
    };
    auto resp = http_do(req, opts);
    if (!resp) {
        fetchFailed();
        return;
    }
    if (!hookErr || !is(*hookErr, errRedirectChecker)) {
        fetchFailed();
        return;
    }

    const auto location = header_value(resp->headers, "Location");
    if (!location) {
        fetchFailed();
        return;
    }
    auto target = resolve(*base, *location);
    if (!target) {
        fetchFailed();
        return;
    }
    const std::string latestText = trimV(lastElement(target->path));
    const auto latest = parseDecimal(withoutDots(latestText));
    if (!latest) {
        fetchFailed();
        return;
    }

    if (*current < *latest) {
        showInformation(window, "Version checker", "New version: " + latestText);
    } else {
        showInformation(window, "Version checker", "No new version");
    }
}

}  // namespace velza::gui
