/*
 * Draws text as slanted seven-segment digits with a glow behind the lit parts. paths() walks the
 * text once and sorts every segment into a lit or an unlit path; paint() fills the unlit path
 * faintly, lays the blurred glow over it and fills the lit path last. The advance per character in
 * paths() and totalWidth() must agree, because the glow layer is sized from the latter.
 */
#include "ui/hardware/SevenSegmentDisplay.h"

#include "ui/hardware/Palette.h"

#include <QPainter>

#include <array>
#include <cmath>

namespace mavolin {

namespace {

// The order fixes each segment's bit in the masks: a is bit 0 and g is bit 6.
enum Segment { a, b, c, d, e, f, g };

constexpr std::uint8_t bits(std::initializer_list<Segment> lit) {
    std::uint8_t mask = 0;
    for (Segment s : lit)
        mask |= std::uint8_t(1u << s);
    return mask;
}

// Indexed by the digit's value. The entry for 1 lights b and c, which is binary 110, or 6.
constexpr std::array<std::uint8_t, 10> digitSegments{
    bits({a, b, c, d, e, f}), bits({b, c}),       bits({a, b, g, e, d}),
    bits({a, b, g, c, d}),    bits({f, g, b, c}), bits({a, f, g, c, d}),
    bits({a, f, g, e, d, c}), bits({a, b, c}),    bits({a, b, c, d, e, f, g}),
    bits({a, b, c, d, f, g}),
};

// The hexagon of one segment in a W × H cell at x, slanted right by 0.1 of the height.
QPolygonF segmentOutline(Segment s, double x, double W, double H) {
    // T is the bar's thickness and G the gap that keeps neighbouring segments apart. For W = 20
    // they are 4 and 1, so the top bar runs from x = 1 to 19 and from y = 0 to 4 before slanting.
    const double T = 0.2 * W;
    const double G = 0.25 * T;
    std::array<QPointF, 6> pts;
    auto horizontal = [&](double y) {
        return std::array<QPointF, 6>{
            QPointF(G, y),     QPointF(G + T / 2, y - T / 2),     QPointF(W - G - T / 2, y - T / 2),
            QPointF(W - G, y), QPointF(W - G - T / 2, y + T / 2), QPointF(G + T / 2, y + T / 2)};
    };
    switch (s) {
    case a:
        pts = horizontal(T / 2);
        break;
    case g:
        pts = horizontal(H / 2);
        break;
    case d:
        pts = horizontal(H - T / 2);
        break;
    case f:
        pts = {QPointF(T / 2, G + T / 2),     QPointF(T, G + T),
               QPointF(T, H / 2 - G - T / 2), QPointF(T / 2, H / 2 - G),
               QPointF(0, H / 2 - G - T / 2), QPointF(0, G + T)};
        break;
    case e:
        pts = {QPointF(T / 2, H / 2 + G),     QPointF(T, H / 2 + G + T / 2), QPointF(T, H - T - G),
               QPointF(T / 2, H - T / 2 - G), QPointF(0, H - T - G),         QPointF(0, H / 2 + G + T / 2)};
        break;
    case b:
        pts = {QPointF(W - T / 2, G + T / 2),     QPointF(W, G + T),
               QPointF(W, H / 2 - G - T / 2),     QPointF(W - T / 2, H / 2 - G),
               QPointF(W - T, H / 2 - G - T / 2), QPointF(W - T, G + T)};
        break;
    case c:
        pts = {QPointF(W - T / 2, H / 2 + G), QPointF(W, H / 2 + G + T / 2),
               QPointF(W, H - T - G),         QPointF(W - T / 2, H - T / 2 - G),
               QPointF(W - T, H - T - G),     QPointF(W - T, H / 2 + G + T / 2)};
        break;
    }
    QPolygonF polygon;
    // The shift grows with the distance from the baseline: none at the bottom, 0.1 H at the top.
    for (const QPointF& p : pts)
        polygon << QPointF(x + p.x() + 0.1 * (H - p.y()), p.y());
    polygon << polygon.front();
    return polygon;
}

} // namespace

std::uint8_t SevenSegmentDisplay::segments(QChar ch) {
    const int digit = ch.digitValue();
    // digitValue() also accepts digits of other scripts, so the range test limits this to ASCII.
    if (ch.unicode() >= '0' && ch.unicode() <= '9' && digit >= 0)
        return digitSegments[std::size_t(digit)];
    // An empty mask does not skip the character: paths() still gives it a full cell with all seven
    // segments unlit.
    return 0;
}

double SevenSegmentDisplay::totalWidth(const QString& text, QSizeF digitSize, double spacing) {
    const double W = digitSize.width();
    double width = 0.0;
    for (QChar ch : text)
        width += (ch == u':' ? 0.45 * W : W) + spacing;
    // Takes off the gap after the last character and adds the slant's overhang. "12:4" with 10 ×
    // 20 digits and spacing 1 gives 33 + 5.5 - 1 + 2 = 39.5.
    return width - spacing + 0.1 * digitSize.height();
}

SevenSegmentDisplay::Paths SevenSegmentDisplay::paths() const {
    const double W = digitSize.width();
    const double H = digitSize.height();
    Paths out;
    double x = 0.0;
    for (QChar ch : text) {
        if (ch == u':') {
            const double cx = x + 0.225 * W;
            const double r = 0.11 * W;
            for (double y : {0.32 * H, 0.70 * H})
                out.lit.addEllipse(QPointF(cx + 0.1 * (H - y), y), r, r);
            x += 0.45 * W + spacing;
            continue;
        }
        const std::uint8_t lit = segments(ch);
        for (Segment s : {a, b, c, d, e, f, g})
            ((lit >> s) & 1 ? out.lit : out.unlit).addPolygon(segmentOutline(s, x, W, H));
        x += W + spacing;
    }
    return out;
}

void SevenSegmentDisplay::paint(QPainter& painter, const QPointF& origin, GlowCache* glowCache) const {
    const Paths p = paths();
    painter.save();
    painter.translate(origin);
    painter.setPen(Qt::NoPen);
    painter.fillPath(p.unlit, Palette::withAlpha(color, unlitOpacity));

    // At brightness 0 the glow is skipped, yet the lit segments are still filled at 0.55 further
    // down.
    const double glowOpacity = brightness * 0.85;
    if (glowOpacity > 0.0 && !p.lit.isEmpty()) {
        GlowCache fresh;
        // Without a caller's cache the glow lives only for this paint and is blurred again on the
        // next.
        GlowCache& cache = glowCache ? *glowCache : fresh;
        const double ratio = pixelRatio(painter);
        // Brightness is not part of the key, since it only sets the opacity at drawing time;
        // fading therefore never repeats the blur. The origin is not needed either, because the
        // painter is already translated.
        cache
            .get({text, digitSize, color, spacing}, ratio,
                 [&] {
                     const QRectF bounds(0, 0, totalWidth(), digitSize.height());
                     // A margin of three sigmas holds nearly all of the blur's spread, so the glow
                     // is not visibly cut at the layer's edge.
                     Layer glow = paintLayer(bounds, 3 * glowSigma, ratio,
                                             [&](QPainter& gp) { gp.fillPath(p.lit, color); });
                     blurLayer(glow, glowSigma);
                     return glow;
                 })
            .draw(painter, glowOpacity);
    }
    // Maps brightness 0 to 1 onto opacity 0.55 to 1, so 0.5 gives 0.775; the cap covers brightness
    // above 1.
    painter.fillPath(p.lit, Palette::withAlpha(color, std::min(1.0, brightness * 0.45 + 0.55)));
    painter.restore();
}

} // namespace mavolin
