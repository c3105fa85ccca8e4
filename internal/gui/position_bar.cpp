// The position row: times, slider and volume level.

#include "internal/gui/position_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>

#include "cast/media_time.h"

namespace velza::gui {

namespace {

QString time_text(std::chrono::seconds t) {
    return QString::fromStdString(cast::format_media_time(t));
}

// The slider counts whole seconds in an int: past any media (kLongestMediaTime is 36 million).
int slider_value(std::chrono::seconds t) {
    // The upper bound stays below the 2,147,483,647 an int holds, so the cast cannot overflow. A
    // negative time becomes 0.
    return static_cast<int>(std::clamp<long long>(t.count(), 0, 2'000'000'000));
}

}  // namespace

SeekSlider::SeekSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// Maps a mouse point to the slider value that puts the handle's centre under it. With a 210 pixel
// groove starting at 0, a 10 pixel handle and a range of 0 to 100, a press at x = 105 gives x =
// 100 of span 200, so the value is 50.
int SeekSlider::value_at(const QPointF& at) const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    // The handle's left edge travels the groove less one handle width. The floor of 1 keeps the
    // span positive when the groove is no wider than the handle.
    const int span = std::max(1, groove.width() - handle.width());
    const int x = static_cast<int>(at.x()) - groove.x() - handle.width() / 2;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), x, span, opt.upsideDown);
}

void SeekSlider::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        const QRect handle =
            style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
        if (!handle.contains(e->position().toPoint())) {
            dragging_ = true;
            // The slider must be down before it moves: Qt emits sliderMoved only while it is down,
            // and the elapsed label follows that signal.
            setSliderDown(true);
            setSliderPosition(value_at(e->position()));
            e->accept();
            return;
        }
    }
    QSlider::mousePressEvent(e);
}

void SeekSlider::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) {
        setSliderPosition(value_at(e->position()));
        e->accept();
        return;
    }
    QSlider::mouseMoveEvent(e);
}

void SeekSlider::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing another button leaves the drag running.
    if (dragging_ && e->button() == Qt::LeftButton) {
        dragging_ = false;
        // The last position goes in before the release, because the seek reads it from the slider
        // while sliderReleased is being emitted.
        setSliderPosition(value_at(e->position()));
        setSliderDown(false);  // sliderReleased: the seek
        e->accept();
        return;
    }
    QSlider::mouseReleaseEvent(e);
}

PositionBar::PositionBar(QWidget* parent)
    : QWidget(parent),
      slider_(new SeekSlider(this)),
      elapsed_(new QLabel(this)),
      total_(new QLabel(this)) {
    slider_->setAccessibleName(QStringLiteral("Position"));
    slider_->setSingleStep(10);
    slider_->setPageStep(60);
    slider_->setRange(0, 0);
    // Without tracking, a drag changes only the slider position; the value follows on release.
    slider_->setTracking(false);
    slider_->setFocusPolicy(Qt::StrongFocus);
    elapsed_->setAccessibleName(QStringLiteral("Elapsed"));
    total_->setAccessibleName(QStringLiteral("Total"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(elapsed_);
    row->addWidget(slider_, 1);
    row->addWidget(total_);

    // Keys and clicks move the slider with an action; a drag ends with its release. Either way
    // the seek goes to where the slider then stands.
    connect(slider_, &QAbstractSlider::actionTriggered, this, [this](int action) {
        // Releasing a moved slider raises SliderMove right after sliderReleased, so counting that
        // action too would seek twice. Keys pressed while the handle is held wait for the release
        // in the same way.
        if (action != QAbstractSlider::SliderMove && !slider_->isSliderDown()) {
            request_seek();
        }
    });
    connect(slider_, &QAbstractSlider::sliderReleased, this, [this] { request_seek(); });
    // While the handle is dragged the time follows it.
    connect(slider_, &QAbstractSlider::sliderMoved, this,
            [this](int v) { elapsed_->setText(time_text(std::chrono::seconds(v))); });
    show_position(std::nullopt, std::nullopt);
}

void PositionBar::on_seek(SeekRequest request) {
    request_ = std::move(request);
}

void PositionBar::request_seek() {
    if (!request_ || !slider_->isEnabled()) {
        return;
    }
    // While actionTriggered is being emitted the value is still the old one; only the slider
    // position already holds the target.
    const int target = slider_->sliderPosition();
    // The shown position moves at once; the next report of the renderer corrects it.
    elapsed_->setText(time_text(std::chrono::seconds(target)));
    request_(std::chrono::seconds(target));
}

void PositionBar::show_position(std::optional<std::chrono::seconds> elapsed,
                                std::optional<std::chrono::seconds> duration) {
    if (slider_->isSliderDown()) {
        return;
    }
    has_duration_ = duration.has_value();
    // A known duration without an elapsed time counts as elapsed 0. An elapsed time without a
    // duration shows alone, with the slider resting at 0.
    if (!elapsed && !duration) {
        elapsed_->clear();
        total_->clear();
    } else {
        elapsed_->setText(time_text(elapsed.value_or(std::chrono::seconds(0))));
        total_->setText(duration ? time_text(*duration) : QString());
    }
    // A report from the renderer must not come back as a user action, so the slider's signals are
    // blocked until the function returns.
    const QSignalBlocker quiet(slider_);
    // The range comes first because Qt bounds the position to it: at 100 s of a new 120 s medium,
    // a range still at 0 to 60 would cut the handle back to 60.
    slider_->setRange(0, duration ? slider_value(*duration) : 0);
    slider_->setSliderPosition(slider_value(elapsed.value_or(std::chrono::seconds(0))));
    // With tracking off the position does not carry over to the value, and later key steps start
    // from the value.
    slider_->setValue(slider_->sliderPosition());
    update_enabled();
}

void PositionBar::set_seekable(bool seekable) {
    seekable_ = seekable;
    update_enabled();
}

void PositionBar::update_enabled() {
    // The two conditions arrive through separate calls in either order, so each caller stores its
    // own and both are combined here.
    slider_->setEnabled(seekable_ && has_duration_);
}

}  // namespace velza::gui
