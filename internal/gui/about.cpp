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
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

constexpr char kAuthorLine[] = "Velza maintainers - maintainers@velza.example.org";
constexpr char kLicenseLine[] = "MIT License";

// A decimal integer: an optional sign and digits only, nothing else, within 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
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

std::string without_dots(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '.') {
            out += c;
        }
    }
    return out;
}

// The last element of a slash-separated path, trailing slashes ignored; "." for an empty one and
// "/" for a path of slashes only, as common path libraries answer.
std::string last_element(std::string_view path) {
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

std::string without_leading_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == 'v') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

void set_button_enabled(QPushButton* button, bool enabled) {
    if (button != nullptr) {
        post([button, enabled] { button->setEnabled(enabled); }, button);
    }
}

// Runs the check on a thread of its own, keeping the record alive while it runs.
void start_check(DesktopState& screen) {
    // Disabled here already, on the GUI thread, so a second click before the check's own thread
    // gets going cannot start a second check.
    set_button_enabled(screen.check_version_button, false);
    std::shared_ptr<DesktopState> keep = screen.weak_from_this().lock();
    DesktopState* record = &screen;
    spawn([keep, record] { check_version(*record); });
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

QString about_markdown(const std::string& version) {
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

QWidget* about_window(DesktopState& screen) {
    auto* content = new QWidget;

    auto* text = new AboutText(about_markdown(screen.version), content);
    text->setObjectName(QStringLiteral("aboutText"));

    auto* github = new QPushButton(QStringLiteral("Github page"), content);
    github->setToolTip(QStringLiteral("Open the project's page in the web browser"));
    github->setAccessibleName(github->text());
    // Handing the address to the desktop's browser starts a separate program and returns; it does
    // not wait on the network, so the GUI thread may do it.
    QObject::connect(github, &QPushButton::clicked, github,
                     [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(project_url()))); });

    auto* check_button = new QPushButton(QStringLiteral("Check version"), content);
    check_button->setToolTip(QStringLiteral("Ask whether a newer version of Velza is out"));
    check_button->setAccessibleName(check_button->text());
    QObject::connect(check_button, &QPushButton::clicked, check_button,
                     [&screen] { start_check(screen); });
    screen.check_version_button = check_button;

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(github);
    buttons->addWidget(check_button);
    buttons->addStretch(1);

    auto* box = new QVBoxLayout(content);
    box->addWidget(text, 1);
    box->addLayout(buttons);
    return content;
}

void check_version(DesktopState& screen) {
    check_version(screen, releases_url());
}

void check_version(DesktopState& screen, const std::string& releases_url) {
    QPushButton* button = screen.check_version_button;
    QWidget* window = screen.window;
    set_button_enabled(button, false);
    struct Reenable {
        QPushButton* button;
        ~Reenable() { set_button_enabled(button, true); }
    } reenable{button};

    const Error err_redirect_checker("redirect");
    const Error err_develop("failed to get version info - on develop or non-compiled version");
    const Error err_fetch("failed to get version info - check your internet connection");
    auto fetch_failed = [&] { show_error(window, err_fetch.message()); };

    const auto current = parse_decimal(trim(without_dots(screen.version), kCWhiteSpace));
    if (!current) {
        show_error(window, err_develop.message());
        return;
    }

    auto base = parse_url(releases_url);
    if (!base || !base->is_abs() || base->host.empty()) {
        fetch_failed();
        return;
    }
    HttpRequest req;
    req.method = "GET";
    req.url = releases_url;

    // The release page names the newest version only in its redirect, so the first redirect is
    // where the exchange ends; following it would fetch a whole page for nothing.
    std::optional<Error> hook_err;
    HttpOptions opts;
    opts.timeout = std::chrono::seconds(3);
    opts.stop_at_redirect = [&](const std::string&) {
        hook_err = err_redirect_checker;
        return true;
    };
    auto resp = http_do(req, opts);
    if (!resp) {
        fetch_failed();
        return;
    }
    if (!hook_err || !is(*hook_err, err_redirect_checker)) {
        fetch_failed();
        return;
    }

    const auto location = header_value(resp->headers, "Location");
    if (!location) {
        fetch_failed();
        return;
    }
    auto target = resolve(*base, *location);
    if (!target) {
        fetch_failed();
        return;
    }
    const std::string latest_text = without_leading_v(last_element(target->path));
    const auto latest = parse_decimal(without_dots(latest_text));
    if (!latest) {
        fetch_failed();
        return;
    }

    if (*current < *latest) {
        show_information(window, "Version checker", "New version: " + latest_text);
    } else {
        show_information(window, "Version checker", "No new version");
    }
}

}  // namespace velza::gui
