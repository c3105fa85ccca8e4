#pragma once
// The row under the playback buttons: the elapsed time, a position slider and the total time.
// The slider follows the renderer's position while nobody holds
// it; dragging it, clicking on its groove, or the arrow keys (10 s) and Page Up/Down (60 s) while
// it has focus ask for a seek to where it then stands. A renderer that cannot seek gets a
// disabled slider, and a cast without a known duration shows the elapsed time alone.
//
// Threads: a widget; GUI thread only. Other threads post their changes (ui_thread.h).

#include <QSlider>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QLabel;

namespace velza::gui {

// A slider whose groove answers a click by jumping to the clicked place (a plain slider pages
// towards it), so that a click seeks where it points.
class SeekSlider : public QSlider {
  public:
    explicit SeekSlider(QWidget* parent);

  protected:
    // A press beside the handle moves it there and goes on as a drag of it: the seek is asked for
    // on release, wherever the handle then stands.
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    [[nodiscard]] int value_at(const QPointF& at) const;
    bool dragging_ = false;  // a drag that began with a press beside the handle
};

class PositionBar : public QWidget {
  public:
    // Called with the target of each seek the user asks for, on the GUI thread.
    using SeekRequest = std::function<void(std::chrono::seconds target)>;

    explicit PositionBar(QWidget* parent);

    void on_seek(SeekRequest request);
    // The renderer's position; both unknown clears the row (no cast, or a renderer that gives no
    // position). Ignored while the user holds the slider, so the handle stays under the mouse.
    void show_position(std::optional<std::chrono::seconds> elapsed,
                       std::optional<std::chrono::seconds> duration);
    void set_seekable(bool seekable);

    [[nodiscard]] SeekSlider* slider() const { return slider_; }
    [[nodiscard]] QLabel* elapsed_label() const { return elapsed_; }
    [[nodiscard]] QLabel* total_label() const { return total_; }

  private:
    void request_seek();
    void update_enabled();

    SeekSlider* slider_;
    QLabel* elapsed_;
    QLabel* total_;
    SeekRequest request_;
    bool seekable_ = true;
    bool has_duration_ = false;
};

}  // namespace velza::gui
