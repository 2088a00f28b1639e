/*
 * Renders glows and shadows into offscreen images that are later drawn through a painter, and
 * builds the outlines the controls share. paintLayer() makes the image; shadowOf(), blurLayer()
 * and uncoveredBy() derive from or alter it, with the blurs meeting in blurImage(), and
 * Layer::draw() puts the result on screen. Sizes, radii and offsets are in the caller's units and
 * are multiplied by the layer's pixel ratio only where pixels are touched. The pixel code relies
 * on premultiplied ARGB, in which the four channels can be averaged independently.
 */
#include "ui/hardware/Layer.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace mavolin {

void Layer::draw(QPainter& painter, double opacity) const {
    // A null layer is a valid "nothing to draw", which is what shadowOf() returns for a clear
    // colour.
    if (image.isNull() || opacity <= 0.0)
        return;
    const double saved = painter.opacity();
    // Multiplies into the painter's own opacity, so a layer drawn inside a dimmed group is dimmed
    // with it; the old value is put back afterwards.
    painter.setOpacity(saved * opacity);
    painter.drawImage(rect, image);
    painter.setOpacity(saved);
}

double pixelRatio(const QPainter& painter) {
    const QTransform t = painter.deviceTransform();
    // The root of the determinant is the geometric mean of both axis scales and ignores rotation
    // and mirroring: scaling by 2 on both axes gives determinant 4 and ratio 2. A transform that
    // collapses to zero area falls back to the device's ratio.
    const double scale = std::sqrt(std::abs(t.determinant()));
    const double device = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // deviceTransform includes the device ratio of high-DPI images and widgets.
    return scale > 0.0 ? scale : device;
}

Layer paintLayer(const QRectF& bounds, double margin, double ratio,
                 const std::function<void(QPainter&)>& draw) {
    Layer layer;
    const QRectF area = bounds.adjusted(-margin, -margin, margin, margin);
    // Rounding up keeps the far edges from being cut off, and the minimum of 1 keeps empty bounds
    // from producing a null image.
    const QSize pixels(std::max(1, int(std::ceil(area.width() * ratio))),
                       std::max(1, int(std::ceil(area.height() * ratio))));
    // The rect is taken back from the whole pixels so that drawing does not rescale the image. A
    // 13 unit wide area at ratio 1.5 needs 19.5 pixels, gets 20, and the rect becomes 13.33 wide.
    layer.rect = QRectF(area.topLeft(), QSizeF(pixels.width() / ratio, pixels.height() / ratio));
    layer.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.image.setDevicePixelRatio(ratio);
    layer.image.fill(Qt::transparent);
    QPainter p(&layer.image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Moves the area's corner to the image's origin, which lets `draw` keep using the caller's
    // coordinates.
    p.translate(-area.topLeft());
    draw(p);
    return layer;
}

namespace {

// Box widths whose three passes approximate a Gaussian of the given sigma.
std::array<int, 3> boxesFor(double sigma) {
    const int n = 3;
    // Finds the width three equal boxes would need, then mixes the odd widths on either side of
    // it; only odd boxes centre on a pixel. Sigma 2 gives an ideal of 4.12, so lower is 3, upper
    // is 5, m rounds from 1.5 to 2, and the boxes are 3, 3 and 5.
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = std::round((12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) /
                                (-4.0 * lower - 4.0));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i)
        sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One box pass along a line of `count` pixels `stride` apart; outside is transparent.
void boxLine(std::uint32_t* line, int count, std::ptrdiff_t stride, int radius,
             std::vector<std::uint32_t>& scratch) {
    // The line is overwritten as the window moves, so the sums must read from a copy of the
    // original pixels.
    scratch.resize(count);
    for (int i = 0; i < count; ++i)
        scratch[i] = line[i * stride];
    const int width = 2 * radius + 1;
    std::array<int, 4> sum{};
    auto add = [&](std::uint32_t px, int sign) {
        sum[0] += sign * int(px & 0xff);
        sum[1] += sign * int((px >> 8) & 0xff);
        sum[2] += sign * int((px >> 16) & 0xff);
        sum[3] += sign * int(px >> 24);
    };
    // Preloads the pixels right of the start, short of the one at `radius`, which the main loop
    // adds at i = 0. From then on each step adds one pixel and drops one, so the cost does not
    // grow with the radius.
    for (int i = 0; i < std::min(radius, count); ++i)
        add(scratch[i], 1);
    for (int i = 0; i < count; ++i) {
        if (i + radius < count)
            add(scratch[i + radius], 1);
        if (i - radius - 1 >= 0)
            add(scratch[i - radius - 1], -1);
        // Divides by the full width even at the ends, where missing pixels count as transparent,
        // and rounds to nearest. With radius 1, a lone 255 spreads to three pixels of (255 + 1) /
        // 3 = 85.
        const auto channel = [&](int s) { return std::uint32_t((s + width / 2) / width); };
        line[i * stride] =
            channel(sum[0]) | channel(sum[1]) << 8 | channel(sum[2]) << 16 | channel(sum[3]) << 24;
    }
}

} // namespace

void blurImage(QImage& image, double sigmaPixels) {
    // Small sigmas change nothing in any case: up to about 0.57 all three boxes come out 1 wide
    // and are skipped below. Sigma 0.6 gives 1, 1 and 3, a single effective pass.
    if (sigmaPixels < 0.2 || image.isNull())
        return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    // bits() detaches the image from any copy sharing its data, so those copies keep their pixels.
    auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
    // Steps between rows in pixels, taken from the real row length and not assumed to equal the
    // width.
    const std::ptrdiff_t rowStride = image.bytesPerLine() / 4;
    std::vector<std::uint32_t> scratch;
    for (int box : boxesFor(sigmaPixels)) {
        const int radius = (box - 1) / 2;
        if (radius <= 0)
            continue;
        for (int y = 0; y < h; ++y)
            boxLine(bits + y * rowStride, w, 1, radius, scratch);
        for (int x = 0; x < w; ++x)
            boxLine(bits + x, h, rowStride, radius, scratch);
    }
}

Layer shadowOf(const Layer& layer, const QColor& color, double radius, QPointF offset) {
    // Keeps the rect although the image is null, so callers test isNull() and not the rect.
    if (layer.isNull() || color.alpha() == 0)
        return {QImage(), layer.rect};
    const double ratio = layer.image.devicePixelRatio();
    QImage shadow = layer.image.copy();
    {
        // SourceIn replaces every pixel with `color` scaled by the alpha already there, leaving a
        // flat silhouette. The block ends the painter before the blur writes to the same image.
        QPainter p(&shadow);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(QPointF(0, 0), layer.rect.size()), color);
    }
    blurImage(shadow, radius * ratio);
    if (offset.isNull())
        return {std::move(shadow), layer.rect};
    QImage moved(layer.image.size(), QImage::Format_ARGB32_Premultiplied);
    moved.setDevicePixelRatio(ratio);
    moved.fill(Qt::transparent);
    QPainter p(&moved);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The offset is in points because `moved` carries the device ratio. Whatever is pushed past
    // the image's edge is lost.
    p.drawImage(offset, shadow);
    p.end();
    return {std::move(moved), layer.rect};
}

void addShadow(Layer& layer, const QColor& color, double radius, QPointF offset) {
    // The shadow image becomes the new layer, with the old content painted over it. A second call
    // therefore casts its shadow from the content and the first shadow together.
    Layer shadow = shadowOf(layer, color, radius, offset);
    if (shadow.isNull())
        return;
    QPainter p(&shadow.image);
    // At a fractional ratio the image's logical size maps back only nearly to its pixels.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QPointF(0, 0), layer.image);
    p.end();
    layer.image = std::move(shadow.image);
}

Layer uncoveredBy(const Layer& layer, const Layer& cover) {
    Layer out = layer;
    if (out.isNull() || cover.isNull())
        return out;
    // Works on a deep copy, so the layer passed in stays as it was.
    out.image = layer.image.copy();
    QPainter p(&out.image);
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.drawImage(QPointF(0, 0), cover.image);
    return out;
}

void blurLayer(Layer& layer, double sigma) {
    blurImage(layer.image, sigma * layer.image.devicePixelRatio());
}

QPainterPath continuousRoundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    // The corner curve spans about 1.53 radii along each edge; a superellipse
    // quadrant of exponent 3.3 passes the 45° point where a circular corner would.
    const double extent = std::min({1.528 * radius, rect.width() / 2.0, rect.height() / 2.0});
    if (extent <= 0.0) {
        path.addRect(rect);
        return path;
    }
    constexpr double exponent = 3.3;
    constexpr int steps = 16;
    // Corner centres and the directions of their quadrants (x out, y out).
    const std::array<std::array<double, 4>, 4> corners{{
        {rect.right() - extent, rect.top() + extent, 1, -1},
        {rect.right() - extent, rect.bottom() - extent, 1, 1},
        {rect.left() + extent, rect.bottom() - extent, -1, 1},
        {rect.left() + extent, rect.top() + extent, -1, -1},
    }};
    bool first = true;
    for (int c = 0; c < 4; ++c) {
        const auto [cx, cy, sx, sy] = corners[c];
        for (int i = 0; i <= steps; ++i) {
            // Top-right runs from the top edge (t = π/2) to the right edge (t = 0), and so on clockwise.
            double t = double(i) / steps * std::numbers::pi / 2.0;
            if (c % 2 == 0)
                t = std::numbers::pi / 2.0 - t;
            // t has to stay within 0 to π/2: a negative cosine or sine raised to this fractional
            // power would be NaN.
            const double ex = std::pow(std::cos(t), 2.0 / exponent);
            const double ey = std::pow(std::sin(t), 2.0 / exponent);
            const QPointF point(cx + sx * extent * ex, cy + sy * extent * ey);
            if (first) {
                path.moveTo(point);
                first = false;
            } else {
                // The line from one corner's last point to the next corner's first forms the
                // straight edge, so the corners must be visited in clockwise order.
                path.lineTo(point);
            }
        }
    }
    path.closeSubpath();
    return path;
}

void drawRimmedDisc(QPainter& painter, const QRectF& rect, const QBrush& fill, const QPen& rim) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(rect);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(rim);
    // The rim is stroked after the fill and centred on the outline, so half of the pen's width
    // falls outside `rect`.
    painter.drawEllipse(rect);
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    // Half the shorter side makes the ends semicircles whichever way the rect lies; a square
    // becomes a circle.
    const double r = std::min(rect.width(), rect.height()) / 2.0;
    path.addRoundedRect(rect, r, r);
    return path;
}

} // namespace mavolin
