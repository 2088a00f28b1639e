/*
 * Builds fillable vector outlines for a fixed set of icon names. The entry point looks up the
 * shape in a small design box and then scales the finished outline to the requested size.
 * Line-like parts become outlines before that scaling, so their thickness grows with the symbol.
 */
#include "ui/hardware/Symbols.h"

#include "ui/hardware/Layer.h"

#include <QPainterPathStroker>
#include <QTransform>

#include <cmath>
#include <numbers>

namespace mavolin {

namespace {

// Returns the outline of the line rather than the line itself, so that a caller who only fills the
// path still sees it at the given width.
QPainterPath stroked(const QPainterPath& path, double width, Qt::PenCapStyle cap = Qt::RoundCap) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

// Symbols are designed on a 10 × 10 box centred on the origin, then scaled.
QPainterPath unitSymbol(const QString& name) {
    QPainterPath path;
    if (name == "pause.fill") {
        path.addRoundedRect(QRectF(-3.6, -4.5, 2.6, 9), 0.6, 0.6);
        path.addRoundedRect(QRectF(1.0, -4.5, 2.6, 9), 0.6, 0.6);
    } else if (name == "stop.fill") {
        path.addRoundedRect(QRectF(-4.2, -4.2, 8.4, 8.4), 1.2, 1.2);
    } else if (name == "arrowtriangle.down.fill") {
        path.moveTo(-4.5, -3.2);
        path.lineTo(4.5, -3.2);
        path.lineTo(0, 4.0);
        path.closeSubpath();
    } else if (name == "magnifyingglass") {
        QPainterPath ring;
        ring.addEllipse(QPointF(-1.0, -1.0), 3.4, 3.4);
        QPainterPath handle;
        handle.moveTo(1.5, 1.5);
        handle.lineTo(4.4, 4.4);
        // The handle starts at 1.5, just past the ring's centre line at about 1.4 on the diagonal,
        // so the two strokes overlap. united() merges them; as plain subpaths under odd-even
        // filling the overlap would become a hole.
        path = stroked(ring, 1.3).united(stroked(handle, 1.7));
    } else if (name == "questionmark.circle") {
        QPainterPath ring;
        ring.addEllipse(QPointF(0, 0), 4.5, 4.5);
        QPainterPath hook;
        hook.moveTo(-1.5, -1.2);
        hook.cubicTo(-1.5, -3.2, 1.8, -3.2, 1.7, -1.2);
        hook.cubicTo(1.6, 0.0, 0.0, 0.0, 0.0, 1.2);
        path = stroked(ring, 0.9).united(stroked(hook, 1.0));
        path.addEllipse(QPointF(0, 2.7), 0.65, 0.65);
    } else if (name == "mic.fill") {
        path.addRoundedRect(QRectF(-1.9, -5.0, 3.8, 6.4), 1.9, 1.9);
        QPainterPath cradle;
        cradle.moveTo(-3.3, -0.6);
        cradle.cubicTo(-3.3, 3.6, 3.3, 3.6, 3.3, -0.6);
        cradle.moveTo(0, 2.6);
        cradle.lineTo(0, 4.4);
        cradle.moveTo(-1.8, 4.6);
        cradle.lineTo(1.8, 4.6);
        path = path.united(stroked(cradle, 0.9));
    } else if (name == "gearshape.fill") {
        const int teeth = 8;
        QPolygonF outline;
        for (int i = 0; i < teeth * 4; ++i) {
            // Four points per tooth, 11.25° apart. The half step back centres a tooth on 0°:
            // points 0 and 1 lie at -5.625° and 5.625° on the outer radius, points 2 and 3 in the
            // gap after it.
            const double a = (i - 0.5) * std::numbers::pi * 2.0 / (teeth * 4);
            const double r = (i % 4 == 0 || i % 4 == 1) ? 5.0 : 3.9;
            outline << QPointF(r * std::cos(a), r * std::sin(a));
        }
        path.addPolygon(outline);
        path.closeSubpath();
        QPainterPath hole;
        hole.addEllipse(QPointF(0, 0), 1.6, 1.6);
        path = path.subtracted(hole);
    } else if (name == "arrow.clockwise") {
        QPainterPath arc;
        // Qt measures angles counter-clockwise from three o'clock, so the arc runs from 60° round
        // to 360° and leaves its opening at the upper right, with the arrowhead at the 60° end.
        arc.arcMoveTo(QRectF(-3.8, -3.8, 7.6, 7.6), 60);
        arc.arcTo(QRectF(-3.8, -3.8, 7.6, 7.6), 60, 300);
        path = stroked(arc, 1.1);
        QPainterPath head;
        const QPointF tip(1.9 + 0.6, -3.3 - 0.1);
        head.moveTo(tip + QPointF(1.4, 0.2));
        head.lineTo(tip + QPointF(-1.3, -1.9));
        head.lineTo(tip + QPointF(-1.0, 1.8));
        head.closeSubpath();
        path = path.united(head);
    }
    return path;
}

} // namespace

QPainterPath symbolPath(const QString& name, double pointSize) {
    // A 10-unit symbol matches the cap height of a font: about 0.72 of its size.
    const double scale = 0.072 * pointSize;
    return QTransform::fromScale(scale, scale).map(unitSymbol(name));
}

} // namespace mavolin
