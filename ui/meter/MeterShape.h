#pragma once

#include <QPainterPath>
#include <QRectF>

namespace mavolin {

// The outline of the meter's bezel and dial window: a rounded rectangle whose
// top edge is a shallow arch touching the rectangle's top at its middle.
struct MeterShape {
    double arch = 0.0;   // how far the ends of the top edge lie below the top
    double corner = 0.0; // corner radius

    QPainterPath path(const QRectF& rect) const;
};

} // namespace mavolin
