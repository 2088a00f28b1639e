#pragma once

class QPainter;
class QPointF;

namespace mavolin {

// A decorative cross-head screw; angle turns the slot (degrees).
struct Screw {
    double size = 9.0;
    double angle = 0.0;

    void paint(QPainter& painter, const QPointF& center) const;
};

} // namespace mavolin
