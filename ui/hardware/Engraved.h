#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QString>

class QPainter;

namespace mavolin {

// Lettering stamped into metal: a slight top-to-bottom fade of `color`, a bright
// lip below and a faint dark edge above.
void drawEngraved(QPainter& painter, const QPainterPath& shape, const QColor& color);

// Text in the system face, sized in points of our drawing (one point per
// logical pixel) whatever resolution the device reports.
struct FontSpec {
    double size = 12.0;
    QFont::Weight weight = QFont::Normal;
    double tracking = 0.0; // extra space after each letter, in points
    bool serif = false;
};

// The outline of text with the left end of its baseline at (0, 0).
QPainterPath textPath(const QString& text, const FontSpec& font);
// The outline of text whose line box (advance × ascent + descent) is centred on `center`.
QPainterPath centredText(const QString& text, const FontSpec& font, QPointF center);
// The line box of text: advance width and ascent + descent.
QSizeF textSize(const QString& text, const FontSpec& font);

} // namespace mavolin
