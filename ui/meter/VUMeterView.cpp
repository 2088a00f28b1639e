/*
 * Draws an analogue level meter as two cached images with a live needle between them. Changes of
 * the recording and live flags start the light fades and decide whether the frame timer is wanted;
 * each timer tick steps the needle physics and requests a repaint of the swept area. Painting
 * first brings the cached images up to date, then draws the lower image, the needle and the upper
 * image in that order. Geometry changes rebuild the layers, while a fade only recomposes them.
 */
#include "ui/meter/VUMeterView.h"

#include "ui/hardware/Layer.h"
#include "ui/meter/MeterShape.h"
#include "ui/meter/VUScale.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace mavolin {

namespace {

const MeterShape bezelShape{10, 15};
const MeterShape windowShape{8, 11};

QColor rgb(double r, double g, double b, double a = 1.0) {
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

// A transparent image covering the meter and its outset.
QImage blank(const MeterLayers& l) {
    // Pixel sizes round up so no edge is cut off: a 200 × 120 frame grows to 204 × 124 with the
    // outset, or 408 × 248 pixels at ratio 2. The minimum of 1 keeps the image paintable when the
    // frame is empty.
    const QSizeF size = l.imageRect().size();
    QImage image(QSize(std::max(1, int(std::ceil(size.width() * l.ratio))),
                       std::max(1, int(std::ceil(size.height() * l.ratio)))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(l.ratio);
    image.fill(Qt::transparent);
    return image;
}

// A painter on one of the layers, in the meter's own coordinates.
void begin(QPainter& p, QImage& image) {
    // After the shift, (0, 0) is the frame's corner and the margin around it can be reached with
    // negative coordinates. The image must outlive the painter.
    p.begin(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(MeterLayers::outset, MeterLayers::outset);
}

// Paints into a fresh layer, clipped to the dial window and with the dial's
// top-left as origin.
QImage dialLayer(const MeterLayers& l, const std::function<void(QPainter&, double w, double h)>& draw) {
    QImage image = blank(l);
    QPainter p;
    begin(p, image);
    const QRectF dial = l.dialRect();
    // The clip is set before the origin moves because the window's path is in meter coordinates;
    // the other way round it would be shifted by the inset twice.
    p.setClipPath(windowShape.path(dial));
    p.translate(dial.topLeft());
    draw(p, dial.width(), dial.height());
    return image;
}

void fill(QPainter& p, double w, double h, const QBrush& brush) {
    p.fillRect(QRectF(0, 0, w, h), brush);
}

} // namespace

QRectF MeterLayers::imageRect() const {
    return QRectF(QPointF(0, 0), size).adjusted(-outset, -outset, outset, outset);
}

QRectF MeterLayers::dialRect() const {
    return QRectF(bezelInset, bezelInset, size.width() - 2 * bezelInset, size.height() - 2 * bezelInset);
}

MeterLayers MeterLayers::build(QSizeF size, double bezelInset, double ratio) {
    MeterLayers l;
    l.size = size;
    l.bezelInset = bezelInset;
    l.ratio = ratio;
    const QRectF whole(QPointF(0, 0), size);

    l.bezelAndFace = blank(l);
    {
        QPainter p;
        begin(p, l.bezelAndFace);
        // Painted back to front: the bezel covers the lip except for the one-unit strip that shows
        // below it.
        const QPainterPath bezel = bezelShape.path(whole);
        // The hard white lip below the bezel.
        p.fillPath(bezel.translated(0, 1), rgb(1, 1, 1, 0.6));
        QLinearGradient bezelFill(0, 0, 0, size.height());
        bezelFill.setColorAt(0, rgb(0.08, 0.08, 0.08));
        bezelFill.setColorAt(1, rgb(0.26, 0.26, 0.26));
        p.fillPath(bezel, bezelFill);
        p.strokePath(bezel, QPen(rgb(0, 0, 0, 0.85), 1));
    }
    {
        const QImage face = dialLayer(l, [](QPainter& p, double w, double h) {
            QLinearGradient g(0, 0, 0, h);
            g.setColorAt(0, rgb(0.80, 0.75, 0.62));
            g.setColorAt(1, rgb(0.68, 0.62, 0.49));
            fill(p, w, h, g);
        });
        // A second painter on this image may open only because the block above has ended the
        // first. It skips begin()'s shift, since the face image already includes the outset and
        // lines up corner to corner.
        QPainter p(&l.bezelAndFace);
        p.drawImage(QPointF(0, 0), face);
    }
    l.backlight = dialLayer(l, [](QPainter& p, double w, double h) {
        QLinearGradient g(0, 0, 0, h);
        g.setColorAt(0, rgb(0.98, 0.90, 0.70));
        g.setColorAt(1, rgb(0.96, 0.80, 0.52));
        fill(p, w, h, g);
        // A warm lamp glowing up from behind the bottom edge.
        const double outer = 0.6 * w;
        QRadialGradient lamp(QPointF(w / 2, h), outer);
        // Stops are fractions of the radius, with fixed distances added. For a dial 190 wide the
        // radius is 114: full colour out to 4, half opacity at 59, nothing at 114. Stops must stay
        // within 0 to 1, which needs a dial at least about 7 wide.
        lamp.setColorAt(4.0 / outer, rgb(1.0, 0.93, 0.70));
        lamp.setColorAt(0, rgb(1.0, 0.93, 0.70));
        lamp.setColorAt(0.5 + 2.0 / outer, rgb(1.0, 0.72, 0.30, 0.5));
        lamp.setColorAt(1, rgb(1.0, 0.72, 0.30, 0));
        fill(p, w, h, lamp);
    });
    l.scale = dialLayer(l, [](QPainter& p, double w, double h) { VUScale::drawScale(p, QSizeF(w, h)); });
    l.glass = dialLayer(l, [](QPainter& p, double w, double h) {
        QLinearGradient reflection(0, 0, 0, h);
        reflection.setColorAt(0, rgb(1, 1, 1, 0.38));
        reflection.setColorAt(0.45, rgb(1, 1, 1, 0.06));
        reflection.setColorAt(0.6, rgb(1, 1, 1, 0));
        fill(p, w, h, reflection);
        QPolygonF glare{QPointF(0.16 * w, 0), QPointF(0.40 * w, 0), QPointF(0.24 * w, h),
                        QPointF(0.04 * w, h)};
        p.setPen(Qt::NoPen);
        p.setBrush(rgb(1, 1, 1, 0.08));
        p.drawPolygon(glare);
        QLinearGradient topShade(0, 0, 0, 0.14 * h);
        topShade.setColorAt(0, rgb(0, 0, 0, 0.35));
        topShade.setColorAt(1, rgb(0, 0, 0, 0));
        fill(p, w, 0.14 * h, topShade);
        QLinearGradient bottomShade(0, 0.85 * h, 0, h);
        bottomShade.setColorAt(0, rgb(0, 0, 0, 0));
        bottomShade.setColorAt(1, rgb(0, 0, 0, 0.18));
        p.fillRect(QRectF(0, 0.85 * h, w, 0.15 * h), bottomShade);
    });
    {
        QPainter p;
        // The window's edge is stroked outside dialLayer(), whose clip would cut away the outer
        // half of the line.
        begin(p, l.glass);
        p.strokePath(windowShape.path(l.dialRect()), QPen(rgb(0, 0, 0, 0.7), 1));
    }
    l.ring = blank(l);
    {
        QPainter p;
        begin(p, l.ring);
        // Centred 1.5 inside the window, the one-unit line covers 1 to 2 units from the edge and
        // so stays clear of the dark outline, which reaches only 0.5 inward. It is kept at full
        // strength here; over() applies the opacity.
        p.strokePath(windowShape.path(l.dialRect().adjusted(1.5, 1.5, -1.5, -1.5)),
                     QPen(rgb(1.0, 0.75, 0.40), 1));
    }
    return l;
}

QImage MeterLayers::under(double backlightOpacity) const {
    // Works on a copy so the cached layer stays unlit and can be composed again at the next
    // opacity.
    QImage image = bezelAndFace.copy();
    QPainter p(&image);
    p.setOpacity(backlightOpacity);
    p.drawImage(QPointF(0, 0), backlight);
    // Only the backlight fades; the printed scale goes on top at full strength.
    p.setOpacity(1);
    p.drawImage(QPointF(0, 0), scale);
    return image;
}

QImage MeterLayers::over(double ringOpacity) const {
    QImage image = glass.copy();
    QPainter p(&image);
    p.setOpacity(ringOpacity);
    p.drawImage(QPointF(0, 0), ring);
    return image;
}

VUMeterView::VUMeterView(const LevelMeter* meter, QWidget* parent, Clock clock)
    : QWidget(parent), meter_(meter), clock_(std::move(clock)), backlight_(0.0, this), ring_(0.0, this) {
    setAccessibleName(QStringLiteral("VU meter"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // At most 30 frames a second; a precise timer never fires early.
    frameClock_.setInterval(int(std::ceil(frameSeconds * 1000)));
    frameClock_.setTimerType(Qt::PreciseTimer);
    connect(&frameClock_, &QTimer::timeout, this, &VUMeterView::advanceFrame);
    // The parameter has been moved from, so the member is used here. Sharing one time source keeps
    // the fades in step with the needle and the quiet period.
    backlight_.setClock(clock_);
    ring_.setClock(clock_);
    // A change of light affects the whole face, so it repaints the entire widget, unlike a needle
    // step.
    connect(&backlight_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    connect(&ring_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
}

void VUMeterView::setRecording(bool isRecording) {
    if (recording_ == isRecording)
        return;
    // Taken before the flag changes, so that liveChanged() can tell a real transition from one
    // flag taking over from the other.
    const bool wasLive = liveOrRecording();
    recording_ = isRecording;
    liveChanged(wasLive);
}

void VUMeterView::setLive(bool isLive) {
    if (live_ == isLive)
        return;
    const bool wasLive = liveOrRecording();
    live_ = isLive;
    liveChanged(wasLive);
}

void VUMeterView::liveChanged(bool wasLive) {
    // The lights depend on both flags separately, so they are updated even when the combined state
    // stays the same: starting to record while live raises the backlight from 0.35 to 1 without
    // touching the clock.
    fadeLights();
    const bool nowLive = liveOrRecording();
    if (nowLive == wasLive)
        return;
    if (nowLive) {
        quietSince_.reset();
        setAnimating(true);
        return;
    }
    // Keep stepping while the needle falls back to rest; the frame clock
    // stops itself once it has been quiet long enough, and going live in
    // the meantime cancels that.
    quietSince_ = clock_();
}

void VUMeterView::fadeLights() {
    // Recording takes precedence over live. paintStill() repeats these light levels, so the two
    // must be changed together.
    const double backlight = recording_ ? 1.0 : live_ ? 0.35 : 0.0;
    backlight_.easeTo(backlight, fadeSeconds, QEasingCurve::InOutQuad);
    ring_.easeTo(recording_ ? 0.45 : 0.0, fadeSeconds, QEasingCurve::InOutQuad);
}

void VUMeterView::setFrozenPosition(std::optional<double> position) {
    // While a position is set the physics is left alone, so clearing it with nullopt brings back
    // the needle where it was before.
    frozen_ = position;
    updateClock();
    update();
}

void VUMeterView::setBezelInset(double inset) {
    bezelInset_ = inset;
    // An empty bezel image makes ensureLayers() rebuild everything at the next paint.
    layers_ = {};
    update();
}

void VUMeterView::setAnimating(bool animating) {
    // Records only that movement is wanted; the timer may still stay stopped while the meter is
    // frozen or out of sight.
    animating_ = animating;
    updateClock();
}

void VUMeterView::updateClock() {
    // Nobody sees a hidden or minimised meter: its needle need not move. When
    // it shows again the first step sees a long gap, which step() caps.
    const QWidget* top = window();
    // Qt still counts a widget in a minimised window as visible, hence the separate check.
    const bool seen = isVisible() && !(top && top->isMinimized());
    if (animating_ && !frozen_ && seen) {
        // Starting a running timer would restart its interval, so repeated calls could keep
        // putting off the next frame.
        if (!frameClock_.isActive())
            frameClock_.start();
    } else {
        frameClock_.stop();
    }
}

void VUMeterView::settle() {
    backlight_.finish();
    ring_.finish();
}

QRectF VUMeterView::meterRect() const {
    return QRectF(rect()).adjusted(outset, outset, -outset, -outset);
}

void VUMeterView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWidget* top = window();
    // The view may have been moved to another window since it was last shown, so the filter moves
    // with it. The QPointer turns null if the old window has been destroyed.
    if (watchedWindow_ != top) {
        if (watchedWindow_)
            watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        if (top && top != this)
            top->installEventFilter(this);
    }
    updateClock();
}

void VUMeterView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateClock();
}

bool VUMeterView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange)
        updateClock();
    // Only observes: the base class returns false, so the window still receives the event.
    return QWidget::eventFilter(watched, event);
}

double VUMeterView::displayedPosition() const {
    return frozen_ ? *frozen_ : physics_.position();
}

QRectF VUMeterView::needleRect(double position) const {
    // Computed from the current geometry rather than from layers_, which may have been emptied and
    // not yet rebuilt.
    const QRectF dial = meterRect().adjusted(bezelInset_, bezelInset_, -bezelInset_, -bezelInset_);
    return VUScale::needleBounds(dial.size(), position).translated(dial.topLeft()).intersected(dial);
}

void VUMeterView::advanceFrame() {
    if (frozen_)
        return;
    const double before = physics_.position();
    const double target = liveOrRecording()
                              ? VUScale::needlePosition(meter_ ? meter_->db() : LevelMeter::floorDb)
                              : NeedlePhysics::restStop;
    const double now = clock_();
    const double after = physics_.step(now, target);
    // Old and new needle areas are joined so the old needle is erased, and rounding outward covers
    // partly touched pixels. A needle resting on its stop gives equal positions and no repaint.
    if (after != before)
        update(needleRect(before).united(needleRect(after)).toAlignedRect());
    if (quietSince_ && now - *quietSince_ >= quietSeconds) {
        quietSince_.reset();
        setAnimating(false);
    }
}

void VUMeterView::resizeEvent(QResizeEvent* event) {
    layers_ = {};
    QWidget::resizeEvent(event);
}

void VUMeterView::ensureLayers(double ratio) {
    const QSizeF frame = meterRect().size();
    if (layers_.bezelAndFace.isNull() || layers_.size != frame || layers_.ratio != ratio ||
        layers_.bezelInset != bezelInset_) {
        layers_ = MeterLayers::build(frame, bezelInset_, ratio);
        // No opacity is negative, so -1 forces both composites to be redone from the new layers.
        composedBacklight_ = composedRing_ = -1.0;
    }
    // Each composite is redone only when its own light has moved, so needle frames with steady
    // lights just reuse both images.
    if (composedBacklight_ != backlight_.value()) {
        under_ = layers_.under(backlight_.value());
        composedBacklight_ = backlight_.value();
    }
    if (composedRing_ != ring_.value()) {
        over_ = layers_.over(ring_.value());
        composedRing_ = ring_.value();
    }
}

void VUMeterView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The painter's ratio, not the screen's: a snapshot paints at 3x on a 1x screen.
    ensureLayers(pixelRatio(p));
    p.translate(meterRect().topLeft());
    p.drawImage(layers_.imageRect().topLeft(), under_);
    const QRectF dial = layers_.dialRect();
    p.save();
    // The needle never reaches the dial window's arched top or its corners, so
    // a rectangular clip (cheap per frame) cuts it exactly as the window would.
    p.setClipRect(dial, Qt::IntersectClip);
    p.translate(dial.topLeft());
    VUScale::drawNeedle(p, dial.size(), displayedPosition(), &shadow_);
    // Drops the needle's clip and origin, so the upper image can cover the whole meter again.
    p.restore();
    p.drawImage(layers_.imageRect().topLeft(), over_);
}

void VUMeterView::paintStill(QPainter& painter, const QRectF& rect, const Still& still) {
    // Builds its own layers on each call and shares nothing with a live view, so it suits
    // occasional drawing rather than animation.
    const MeterLayers layers = MeterLayers::build(rect.size(), still.bezelInset, pixelRatio(painter));
    painter.save();
    painter.translate(rect.topLeft());
    painter.drawImage(layers.imageRect().topLeft(), layers.under(still.isRecording ? 1.0
                                                                 : still.isLive    ? 0.35
                                                                                   : 0.0));
    const QRectF dial = layers.dialRect();
    painter.save();
    painter.setClipRect(dial, Qt::IntersectClip);
    painter.translate(dial.topLeft());
    VUScale::drawNeedle(painter, dial.size(), still.position);
    painter.restore();
    painter.drawImage(layers.imageRect().topLeft(), layers.over(still.isRecording ? 0.45 : 0.0));
    painter.restore();
}

} // namespace mavolin
