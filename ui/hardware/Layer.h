#pragma once

#include <QBrush>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>

#include <functional>
#include <optional>
#include <utility>

class QPainter;

namespace mavolin {

// Offscreen layers for glows and shadows. A layer is an image covering a
// rectangle in the caller's coordinates at some pixel ratio; shadows are blurred
// once into such a layer and then drawn as an image, never re-blurred per frame.
struct Layer {
    QImage image; // premultiplied ARGB, devicePixelRatio = the layer's ratio
    QRectF rect;  // where the image lands, in the caller's coordinates

    bool isNull() const { return image.isNull(); }
    void draw(QPainter& painter, double opacity = 1.0) const;
};

// Pixels per unit of the painter's current coordinates (device ratio times the
// transform's scale), so layers drawn under a scaled painter stay sharp.
double pixelRatio(const QPainter& painter);

// Paints `draw` (in the caller's coordinates) into a fresh layer covering
// `bounds` grown by `margin` on every side.
Layer paintLayer(const QRectF& bounds, double margin, double ratio,
                 const std::function<void(QPainter&)>& draw);

// Gaussian blur, in place; sigma in pixels. Three box passes per axis.
void blurImage(QImage& image, double sigmaPixels);

// A shadow in the usual sense: the layer's alpha, tinted with `color`,
// blurred by `radius` (points, read as the Gaussian's sigma, like every blur
// and glow radius of the hardware look), offset, and drawn under
// the layer. The result replaces `layer` (its rect is unchanged, so the
// layer needs margin enough for blur and offset).
void addShadow(Layer& layer, const QColor& color, double radius, QPointF offset);

// The shadow addShadow would draw under the layer, on its own (same rect and
// ratio; null when the colour is clear). A shadow whose strength changes from
// paint to paint is built once at full strength and drawn at an opacity.
Layer shadowOf(const Layer& layer, const QColor& color, double radius, QPointF offset);

// The part of `layer` that `cover` (a layer of the same rect and ratio) leaves
// uncovered: each pixel scaled by one minus the cover's alpha.
Layer uncoveredBy(const Layer& layer, const Layer& cover);

// A blur filter over the layer's own content; sigma (the radius) in points.
void blurLayer(Layer& layer, double sigma);

// A layer built once and kept until its key (anything comparable with ==,
// such as a tuple of the state it shows) or the pixel ratio changes.
template <typename Key> class CachedLayer {
public:
    template <typename Build> const Layer& get(const Key& key, double ratio, Build&& build) {
        if (!key_ || !(*key_ == key) || ratio_ != ratio) {
            layer_ = std::forward<Build>(build)();
            key_ = key;
            ratio_ = ratio;
        }
        return layer_;
    }
    void clear() {
        layer_ = {};
        key_.reset();
    }

private:
    Layer layer_;
    std::optional<Key> key_;
    double ratio_ = 0.0;
};

// Rounded rectangle with continuous ("squircle") corners: the curvature ramps
// up instead of jumping, which reads as machined rather than stamped.
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// A disc filled with `fill` and ringed by `rim` (screw heads, the record key's
// bezel and face). Leaves the painter with the rim's pen and no brush.
void drawRimmedDisc(QPainter& painter, const QRectF& rect, const QBrush& fill, const QPen& rim);

} // namespace mavolin
