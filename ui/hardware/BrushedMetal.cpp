/*
 * Paints a metal plate into an image from a vertical gradient, random half-point hairlines and a
 * horizontal sheen, laid down in that order so that the sheen also tints the grain. render() does
 * the drawing for a size and pixel ratio; paint() calls it anew on each use, while
 * BrushedMetalView keeps the result until its pixel size or ratio changes. The random generator is
 * seeded afresh for each rendering, so nothing carries over from an earlier one.
 */
#include "ui/hardware/BrushedMetal.h"

#include "ui/hardware/Layer.h"
#include "ui/hardware/SplitMix64.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace mavolin {

namespace {

void paintGrain(QPainter& p, double width, double height, std::uint64_t seed, double grain) {
    // Four hairlines to a point of height: a plate 44 points high gets 176. Counting in points
    // rather than pixels gives the same lines at any pixel ratio.
    const long lines = long(4.0 * height);
    // [20, 0.9 W] is empty for plates narrower than about 22 points: no grain there.
    if (lines <= 0 || 0.9 * width < 20.0)
        return;
    SplitMix64 random(seed);
    for (long i = 0; i < lines; ++i) {
        // The draw order is part of the plate's look: y, x, length, alpha, colour.
        const double y = random.closedRange(0.0, height);
        const double x = random.closedRange(-60.0, width);
        const double length = random.closedRange(20.0, 0.9 * width);
        const double alpha = random.closedRange(0.015, 0.07);
        const bool black = (random.next() >> 17) & 1;
        const QColor color = black ? QColor::fromRgbF(0, 0, 0, float(alpha * grain))
                                   : QColor::fromRgbF(1, 1, 1, float(alpha * grain));
        p.fillRect(QRectF(x, y, length, 0.5), color);
    }
}

} // namespace

QImage BrushedMetal::render(QSizeF size, double pixelRatio) const {
    const double w = size.width();
    const double h = size.height();
    // Rounding up covers a partial last pixel, as 101 points at ratio 1.5 need 152 pixels; the
    // minimum of 1 keeps the image from being null for an empty size.
    const QSize pixels(std::max(1, int(std::ceil(w * pixelRatio))),
                       std::max(1, int(std::ceil(h * pixelRatio))));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    if (w <= 0 || h <= 0)
        return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient base(0, 0, 0, h);
    base.setColorAt(0, top);
    base.setColorAt(1, bottom);
    p.fillRect(QRectF(0, 0, w, h), base);

    paintGrain(p, w, h, seed, grain);

    QLinearGradient sheen(0, 0, w, 0);
    const auto white = [](double a) { return QColor::fromRgbF(1, 1, 1, float(std::clamp(a, 0.0, 1.0))); };
    sheen.setColorAt(0.0, white(0));
    sheen.setColorAt(0.35, white(0.16 * grain));
    sheen.setColorAt(0.55, white(0));
    sheen.setColorAt(0.8, white(0.08 * grain));
    sheen.setColorAt(1.0, white(0));
    p.fillRect(QRectF(0, 0, w, h), sheen);
    return image;
}

void BrushedMetal::paint(QPainter& painter, const QRectF& rect) const {
    painter.drawImage(rect, render(rect.size(), pixelRatio(painter)));
}

BrushedMetalView::BrushedMetalView(BrushedMetal metal, QWidget* parent) : QWidget(parent), metal_(metal) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void BrushedMetalView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The painter's ratio: a snapshot paints at 3x whatever the screen's ratio is.
    const double ratio = pixelRatio(p);
    // Must round as render() does, or the sizes would differ and the plate would be rendered again
    // on each paint.
    const QSize wanted(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
    if (cache_.isNull() || cache_.size() != wanted || cache_.devicePixelRatio() != ratio)
        cache_ = metal_.render(size(), ratio);
    p.drawImage(QRectF(rect()), cache_);
}

} // namespace mavolin
