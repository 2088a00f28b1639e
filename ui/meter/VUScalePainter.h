#pragma once

#include "ui/hardware/Layer.h"
#include "ui/meter/VUScale.h"

#include <QSizeF>

class QPainter;

// Drawing of the scale and the needle (the numbers live in VUScale.h).
namespace mavolin::VUScale {

// The printed scale: arc, red zone, marks, labels and legends.
void drawScale(QPainter& painter, QSizeF size);

// The needle's blurred shadow does not change shape as the needle turns, so it
// is blurred once per size and resolution and then only rotated.
struct NeedleShadowCache {
    Layer sprite; // the shadow of an upright needle, in pivot-relative coordinates
    QSizeF size;
};

// Shadow, needle and pivot cap for a position.
void drawNeedle(QPainter& painter, QSizeF size, double position, NeedleShadowCache* cache = nullptr);

// Everything drawNeedle may touch for a position, shadow and blur included.
QRectF needleBounds(QSizeF size, double position);

} // namespace mavolin::VUScale
