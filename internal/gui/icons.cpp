// The line icons, drawn with the painter at whatever size and scale they are asked for.

#include "internal/gui/icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPolygonF>
#include <algorithm>

namespace velza::gui {

namespace {

// Drawn when painted, in the palette's current button text colour, so a change of theme shows at
// once; as lines, so they are sharp at every scale.
class GlyphEngine : public QIconEngine {
  public:
    explicit GlyphEngine(Glyph g) : glyph_(g) {}

    // The glyph is drawn in a unit square that is scaled to the shorter side of rect and centred
    // in it. The palette is read on each call and not kept. Any mode but Disabled gets the active
    // colour.
    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette pal = QApplication::palette();
        QColor c = pal.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                             QPalette::ButtonText);
        // The painter is the caller's, so pen, brush and render hint are put back by the restore
        // at the end; each case must break, not return, to reach it.
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const qreal s = std::min(rect.width(), rect.height());
        // In a 30 by 20 rect s is 20 and the origin moves 5 to the right.
        const QPointF o(rect.x() + (rect.width() - s) / 2.0, rect.y() + (rect.height() - s) / 2.0);
        // A ninth of the side, but at least 1.5: a side of 18 gives a pen of 2, and below 13.5 the
        // floor takes over so small icons don't fade.
        QPen pen(c, std::max<qreal>(1.5, s / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p->setPen(pen);
        auto at = [&](qreal x, qreal y) { return o + QPointF(x * s, y * s); };
        switch (glyph_) {
            case Glyph::Plus:
                p->drawLine(at(0.2, 0.5), at(0.8, 0.5));
                p->drawLine(at(0.5, 0.2), at(0.5, 0.8));
                break;
            case Glyph::Minus:
                p->drawLine(at(0.2, 0.5), at(0.8, 0.5));
                break;
            case Glyph::Cancel:
                // The ring stops 0.12 short of the edge because half the pen, about 0.056 of the
                // side, falls outside it and would be cut off.
                p->drawEllipse(QRectF(at(0.12, 0.12), at(0.88, 0.88)));
                p->drawLine(at(0.36, 0.36), at(0.64, 0.64));
                p->drawLine(at(0.64, 0.36), at(0.36, 0.64));
                break;
            case Glyph::Speaker:
            case Glyph::SpeakerMuted: {
                QPolygonF cone;
                cone << at(0.1, 0.38) << at(0.28, 0.38) << at(0.5, 0.18) << at(0.5, 0.82)
                     << at(0.28, 0.62) << at(0.1, 0.62);
                p->setBrush(c);
                p->drawPolygon(cone);
                p->setBrush(Qt::NoBrush);
                if (glyph_ == Glyph::SpeakerMuted) {
                    p->drawLine(at(0.64, 0.36), at(0.9, 0.64));
                    p->drawLine(at(0.9, 0.36), at(0.64, 0.64));
                } else {
                    // Two sound waves; the angles are in sixteenths of a degree.
                    for (const qreal r : {0.16, 0.3}) {
                        // Both arcs are centred on the middle of the square, where the cone ends,
                        // and run from 45 degrees below to 45 above the horizontal, so they open
                        // to the right.
                        const QRectF round(at(0.5 - r, 0.5 - r), at(0.5 + r, 0.5 + r));
                        p->drawArc(round, -45 * 16, 90 * 16);
                    }
                }
                break;
            }
            case Glyph::Eye: {
                QPainterPath lid;
                lid.moveTo(at(0.08, 0.5));
                // A quadratic curve goes only halfway to its control point: the lid peaks at 0.29,
                // not 0.08, and the lower one at 0.71.
                lid.quadTo(at(0.5, 0.08), at(0.92, 0.5));
                lid.quadTo(at(0.5, 0.92), at(0.08, 0.5));
                p->drawPath(lid);
                p->setBrush(c);
                p->drawEllipse(at(0.5, 0.5), s * 0.12, s * 0.12);
                break;
            }
        }
        p->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap has undefined content, and paint covers only the strokes.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new GlyphEngine(glyph_); }

  private:
    Glyph glyph_;
};

}  // namespace

QIcon line_icon(Glyph glyph) {
    // QIcon takes ownership of the engine.
    return QIcon(new GlyphEngine(glyph));
}

}  // namespace velza::gui
