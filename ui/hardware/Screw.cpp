/*
 * Paints a screw head into an offscreen layer, adds two shadows that act as its lit and shaded
 * edges, and draws the result. The layer is rebuilt on every paint.
 */
#include "ui/hardware/Screw.h"

#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"

#include <QPainter>
#include <QRadialGradient>

namespace mavolin {

void Screw::paint(QPainter& painter, const QPointF& center) const {
    const double s = size;
    const QRectF head(center.x() - s / 2, center.y() - s / 2, s, s);
    // The margin of 2 leaves room for the rim's outer 0.3 and the shadows' offsets and blur.
    Layer layer = paintLayer(head, 2.0, pixelRatio(painter), [&](QPainter& p) {
        QRadialGradient fill(head.left() + 0.35 * s, head.top() + 0.3 * s, s);
        fill.setColorAt(0, Palette::white(0.85));
        fill.setColorAt(1, Palette::white(0.45));
        drawRimmedDisc(p, head, fill, QPen(Palette::white(0, 0.55), 0.6));

        p.save();
        p.translate(center);
        p.rotate(angle);
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::white(0.25));
        p.drawPath(capsule(QRectF(-0.31 * s, -0.07 * s, 0.62 * s, 0.14 * s)));
        p.drawPath(capsule(QRectF(-0.07 * s, -0.31 * s, 0.14 * s, 0.62 * s)));
        p.restore();
    });
    // Radius 0 skips the blur, leaving a crisp light lip below; the soft dark edge above is then
    // cast by head and lip together.
    addShadow(layer, Palette::white(1, 0.5), 0, {0, 0.8});
    addShadow(layer, Palette::white(0, 0.35), 0.6, {0, -0.3});
    layer.draw(painter);
}

} // namespace mavolin
