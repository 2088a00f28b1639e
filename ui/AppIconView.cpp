/*
 * Paints the icon in fixed canvas units by reusing the panel's own painting code at a larger
 * scale. paintEvent only opens a painter on the widget; the static paintIcon does the work for any
 * painter, so no widget is needed. It has paintBody fill a layer clipped to the rounded tile, adds
 * the shadow to the finished layer and then draws it.
 */
#include "ui/AppIconView.h"

#include "ui/hardware/BrushedMetal.h"
#include "ui/hardware/ButtonStyles.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"
#include "ui/meter/VUMeterView.h"

#include <QPainter>

namespace mavolin {

namespace {

constexpr double body = 824.0;
constexpr double cornerRadius = 185.0;
constexpr double champagneHeight = 470.0;
constexpr double seamHeight = 6.0;

// The front layer is a column: 130 of space, the meter in a 690 × 225 frame,
// flexible space, the record key in a 280 × 280 frame, 128 of space.
constexpr double meterTop = 130.0;
constexpr QSizeF meterFrame{690, 225};
constexpr QSizeF meterSize{270, 88};
// 270 × 2.55 = 688.5 and 88 × 2.55 = 224.4, just inside the 690 × 225 frame. Changing one means
// checking the other.
constexpr double meterScale = 2.55;
constexpr double keyFrame = 280.0;
constexpr double keyBottomSpace = 128.0;
constexpr double keyScale = 4.6;

void paintBody(QPainter& p, const QRectF& tile) {
    const double w = tile.width();
    BrushedMetal{Palette::champagneTop(), Palette::champagneBottom(), 7, 1.4}.paint(
        p, QRectF(tile.left(), tile.top(), w, champagneHeight));
    p.fillRect(QRectF(tile.left(), tile.top() + champagneHeight, w, seamHeight), Palette::white(0, 0.8));
    // The deck takes what is left: 824 - 476 = 348.
    const double deckTop = champagneHeight + seamHeight;
    BrushedMetal{Palette::charcoalTop(), Palette::charcoalBottom(), 3, 0.8}.paint(
        p, QRectF(tile.left(), tile.top() + deckTop, w, tile.height() - deckTop));

    const double centreX = tile.center().x();
    const QPointF meterCentre(centreX, tile.top() + meterTop + meterFrame.height() / 2);
    p.save();
    // Moving before scaling keeps the centre in canvas units; the meter is then drawn around the
    // origin at its panel size.
    p.translate(meterCentre);
    p.scale(meterScale, meterScale);
    VUMeterView::paintStill(p, QRectF(QPointF(-meterSize.width() / 2, -meterSize.height() / 2), meterSize),
                            {.isRecording = true, .isLive = false, .position = 0.68, .bezelInset = 5});
    p.restore();

    const QPointF keyCentre(centreX, tile.bottom() - keyBottomSpace - keyFrame / 2);
    p.save();
    p.translate(keyCentre);
    p.scale(keyScale, keyScale);
    RecordButtonStyle{TakePhase::idle, 60}.paint(p, QPointF(0, 0), 1.0, 0.0, 0.0);
    p.restore();
}

} // namespace

AppIconView::AppIconView(QWidget* parent) : QWidget(parent) {
    setFixedSize(canvas, canvas);
    setAccessibleName(QStringLiteral("MAVOLIN"));
}

void AppIconView::paintIcon(QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double inset = (canvas - body) / 2;
    const QRectF tile(inset, inset, body, body);
    const QPainterPath outline = continuousRoundedRect(tile, cornerRadius);
    const double ratio = pixelRatio(painter);

    Layer icon = paintLayer(tile, 48, ratio, [&](QPainter& p) {
        p.save();
        p.setClipPath(outline);
        paintBody(p, tile);
        // The clip ends here so that the 3-wide outline keeps its outer half.
        p.restore();
        p.strokePath(outline, QPen(Palette::white(0, 0.35), 3));
    });
    addShadow(icon, Palette::white(0, 0.35), 18, {0, 12});
    icon.draw(painter);
    painter.restore();
}

void AppIconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintIcon(p);
}

} // namespace mavolin
