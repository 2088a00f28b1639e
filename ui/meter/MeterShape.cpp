#include "ui/meter/MeterShape.h"

namespace mavolin {

QPainterPath MeterShape::path(const QRectF& r) const {
    const double top = r.top() + arch;
    const double c = corner;
    QPainterPath p;
    p.moveTo(r.left(), top + c);
    p.quadTo(QPointF(r.left(), top), QPointF(r.left() + c, top));
    // Control point above the top so the curve's crest touches the top edge at the middle.
    p.quadTo(QPointF(r.center().x(), r.top() - arch), QPointF(r.right() - c, top));
    p.quadTo(QPointF(r.right(), top), QPointF(r.right(), top + c));
    p.lineTo(r.right(), r.bottom() - c);
    p.quadTo(QPointF(r.right(), r.bottom()), QPointF(r.right() - c, r.bottom()));
    p.lineTo(r.left() + c, r.bottom());
    p.quadTo(QPointF(r.left(), r.bottom()), QPointF(r.left(), r.bottom() - c));
    p.closeSubpath();
    return p;
}

} // namespace mavolin
