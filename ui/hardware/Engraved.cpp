#include "ui/hardware/Engraved.h"

#include "ui/hardware/Layer.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTransform>

#include <cmath>

namespace mavolin {

namespace {

// Glyphs are laid out at 16 times the size with an integer pixel size, then
// scaled down: fractional point sizes, independent of the device's DPI.
constexpr double layoutScale = 16.0;

QFont layoutFont(const FontSpec& spec) {
    QFont font =
        spec.serif ? QFont(QStringLiteral("serif")) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (spec.serif)
        font.setStyleHint(QFont::Serif);
    font.setPixelSize(std::max(1, int(std::lround(spec.size * layoutScale))));
    font.setWeight(spec.weight);
    if (spec.tracking != 0.0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, spec.tracking * layoutScale);
    return font;
}

} // namespace

void drawEngraved(QPainter& painter, const QPainterPath& shape, const QColor& color) {
    const QRectF box = shape.boundingRect();
    // The lip and the edge are shadows of the lettering itself, so they fade
    // with its gradient instead of being drawn at full strength around it.
    Layer layer = paintLayer(box, 2, pixelRatio(painter), [&](QPainter& p) {
        QLinearGradient fill(box.topLeft(), box.bottomLeft());
        QColor from = color;
        from.setAlphaF(0.95f * color.alphaF());
        QColor to = color;
        to.setAlphaF(0.72f * color.alphaF());
        fill.setColorAt(0, from);
        fill.setColorAt(1, to);
        p.fillPath(shape, fill);
    });
    addShadow(layer, QColor::fromRgbF(1, 1, 1, 0.75f), 0, {0, 1});
    addShadow(layer, QColor::fromRgbF(0, 0, 0, 0.15f), 0, {0, -0.5});
    layer.draw(painter);
}

QPainterPath textPath(const QString& text, const FontSpec& font) {
    QPainterPath path;
    path.addText(QPointF(0, 0), layoutFont(font), text);
    return QTransform::fromScale(1.0 / layoutScale, 1.0 / layoutScale).map(path);
}

QSizeF textSize(const QString& text, const FontSpec& font) {
    const QFontMetricsF metrics(layoutFont(font));
    return QSizeF(metrics.horizontalAdvance(text), metrics.ascent() + metrics.descent()) / layoutScale;
}

QPainterPath centredText(const QString& text, const FontSpec& font, QPointF center) {
    const QFontMetricsF metrics(layoutFont(font));
    const double width = metrics.horizontalAdvance(text) / layoutScale;
    const double ascent = metrics.ascent() / layoutScale;
    const double descent = metrics.descent() / layoutScale;
    return textPath(text, font).translated(center.x() - width / 2, center.y() + (ascent - descent) / 2);
}

} // namespace mavolin
