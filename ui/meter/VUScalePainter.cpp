/*
 * Paints the meter face and its needle with QPainter, placing everything by a distance from one
 * pivot and a position along the scale. drawScale and drawNeedle derive that pivot from the size
 * they are given, so both need the same size for the needle to meet the marks. needleBounds
 * repeats drawNeedle's shapes and margins without painting, and has to change along with it. The
 * only state kept between calls is the shadow cache, which the caller owns.
 */
#include "ui/meter/VUScalePainter.h"

#include "ui/hardware/Engraved.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace mavolin::VUScale {

namespace {

constexpr double shadowSigma = 1.2;
const QPointF shadowOffset(2.0, 2.5);

QColor color(const Rgb& c, double alpha = 1.0) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(alpha));
}

QPointF at(const Geometry& g, double position, double r) {
    const Point p = pointAt(g, position, r);
    return {p.x, p.y};
}

// Approximates the arc by 48 straight segments through 49 points, both ends included, so two arcs
// that share an end position meet on the same angle.
QPolygonF arc(const Geometry& g, double from, double to, double r) {
    QPolygonF line;
    for (int i = 0; i <= 48; ++i)
        line << at(g, from + i * (to - from) / 48.0, r);
    return line;
}

// Flat caps end a line exactly at its given points; Qt's default square cap would lengthen every
// mark by half the pen width at each end.
QPen pen(const QColor& c, double width) {
    QPen p(c, width);
    p.setCapStyle(Qt::FlatCap);
    p.setJoinStyle(Qt::MiterJoin);
    return p;
}

// The needle tapers from 2.8 at its base to 0.7 at its tip.
QPolygonF taper(const Geometry& g, double position, QPointF offset) {
    // n is the unit vector across the needle: at position 0.5 theta is 0 and n is (1, 0), so the
    // 1.4 and 0.35 half-widths lie purely sideways.
    const double theta = angleDegrees(position) * std::numbers::pi / 180.0;
    const QPointF tip = at(g, position, g.radius + 6);
    const QPointF base = at(g, position, 0.35 * g.radius);
    const QPointF n(std::cos(theta), std::sin(theta));
    return QPolygonF{base + 1.4 * n + offset, tip + 0.35 * n + offset, tip - 0.35 * n + offset,
                     base - 1.4 * n + offset};
}

// A circle of diameter 56 whose top is 13 above the bottom edge; the other 43 fall below the
// drawing area.
QRectF capRect(const Geometry& g, double height) {
    return QRectF(g.pivotX - 28, height - 13, 56, 56);
}

} // namespace

void drawScale(QPainter& painter, QSizeF size) {
    const double W = size.width();
    const double H = size.height();
    const Geometry g = geometry(W, H);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);

    painter.setPen(pen(color(ink), 1.1));
    painter.drawPolyline(arc(g, 0.0, zeroMark, g.radius));
    // A 3.2 wide pen centred 1.6 further out puts the band's inner edge exactly on the radius, so
    // it thickens outwards only.
    painter.setPen(pen(color(red), 3.2));
    painter.drawPolyline(arc(g, zeroMark, 1.0, g.radius + 1.6));

    for (const Mark& mark : marks) {
        const double p = markPosition(mark.vu);
        const double inner = mark.major ? 1.5 : 0.0;
        const double outer = mark.major ? 7.0 : 4.0;
        // The strict comparison keeps the 0 mark in ink although the red band begins there; 0.5 is
        // the first red mark.
        painter.setPen(pen(color(mark.vu > 0 ? red : ink), mark.major ? 1.2 : 0.8));
        painter.drawLine(at(g, p, g.radius - inner), at(g, p, g.radius + outer));
    }

    painter.setPen(Qt::NoPen);
    for (const Label& label : labels) {
        const double p = markPosition(label.vu);
        // The inner save and restore undo each label's shift and rotation, which would otherwise
        // add up from label to label.
        painter.save();
        painter.translate(at(g, p, g.radius + 13));
        painter.rotate(angleDegrees(p));
        painter.setBrush(color(label.vu > 0 ? red : ink));
        painter.drawPath(centredText(QString::fromLatin1(label.text.data(), qsizetype(label.text.size())),
                                     {7.5, QFont::DemiBold}, {0, 0}));
        painter.restore();
    }

    painter.setBrush(color(ink, 0.85));
    painter.drawPath(centredText(QStringLiteral("VU"), {14, QFont::Bold, 0, true}, {0.5 * W, 0.6 * H}));
    painter.setBrush(color(ink, 0.6));
    painter.drawPath(centredText(QStringLiteral("dB"), {6.5, QFont::DemiBold}, {0.64 * W, 0.5 * H}));
    painter.setBrush(color(ink, 0.45));
    painter.drawPath(
        centredText(QStringLiteral("ULVANI SOUND"), {5, QFont::ExtraBold, 1}, {0.86 * W, 0.88 * H}));
    painter.restore();
}

QRectF needleBounds(QSizeF size, double position) {
    const Geometry g = geometry(size.width(), size.height());
    // Must equal the margin given to paintLayer in drawNeedle: 3 * 1.2 + 1 = 4.6 on each side.
    const double blurReach = 3 * shadowSigma + 1;
    const QRectF needle = taper(g, position, {}).boundingRect();
    const QRectF shadow = taper(g, position, shadowOffset).boundingRect();
    return needle.united(shadow)
        .adjusted(-blurReach, -blurReach, blurReach, blurReach)
        .united(capRect(g, size.height()).adjusted(-1, -1, 1, 1));
}

void drawNeedle(QPainter& painter, QSizeF size, double position, NeedleShadowCache* cache) {
    const double H = size.height();
    const Geometry g = geometry(size.width(), H);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // Shadow: blurred once as an upright needle about the pivot, then turned into place.
    NeedleShadowCache fresh;
    NeedleShadowCache* shadow = cache ? cache : &fresh;
    const double ratio = pixelRatio(painter);
    // Position is not compared, since turning the needle leaves the sprite valid. Without a
    // caller's cache the sprite is null here, so the blur runs on each call.
    if (shadow->sprite.isNull() || shadow->size != size || shadow->sprite.image.devicePixelRatio() != ratio) {
        // With the pivot at the origin, position 0.5 points straight up, so rotating by
        // angleDegrees(position) later brings the sprite to the needle's angle.
        const Geometry upright{g.radius, 0.0, 0.0};
        const QPolygonF shape = taper(upright, 0.5, {});
        shadow->size = size;
        shadow->sprite = paintLayer(shape.boundingRect(), 3 * shadowSigma + 1, ratio, [&](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgbF(0, 0, 0, 0.28f));
            p.drawPolygon(shape);
        });
        blurLayer(shadow->sprite, shadowSigma);
    }
    painter.save();
    // The offset is applied before the rotation, so the shadow falls to the lower right at every
    // angle instead of swinging round with the needle.
    painter.translate(QPointF(g.pivotX, g.pivotY) + shadowOffset);
    painter.rotate(angleDegrees(position));
    shadow->sprite.draw(painter);
    painter.restore();

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0.12f, 0.10f, 0.08f));
    painter.drawPolygon(taper(g, position, {}));

    const QRectF cap = capRect(g, H);
    // The gradient spans only the cap's upper half, H - 13 to H + 15; below that the darker end
    // colour continues.
    QLinearGradient capFill(QPointF(g.pivotX, H - 13), QPointF(g.pivotX, H + 15));
    capFill.setColorAt(0, QColor::fromRgbF(0.30f, 0.24f, 0.18f));
    capFill.setColorAt(1, QColor::fromRgbF(0.10f, 0.08f, 0.06f));
    painter.setBrush(capFill);
    painter.drawEllipse(cap);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 0.8));
    painter.drawEllipse(cap.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}

} // namespace mavolin::VUScale
