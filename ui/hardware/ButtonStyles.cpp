#include "ui/hardware/ButtonStyles.h"

#include "ui/hardware/Engraved.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace mavolin {

namespace {

double mix(double a, double b, double t) {
    return a + (b - a) * t;
}

void scaleAbout(QPainter& p, const QPointF& center, double scale) {
    p.translate(center);
    p.scale(scale, scale);
    p.translate(-center);
}

} // namespace

void LightMetalButtonStyle::paint(QPainter& painter, const QRectF& rect, double pressed,
                                  const LabelPainter& label) const {
    painter.save();
    scaleAbout(painter, rect.center(), mix(1.0, 0.96, pressed));
    const QPainterPath shape = continuousRoundedRect(rect, 5);
    Layer background = paintLayer(rect, 4, pixelRatio(painter), [&](QPainter& p) {
        QLinearGradient fill(rect.topLeft(), rect.bottomLeft());
        fill.setColorAt(0, Palette::white(mix(0.93, 0.70, pressed)));
        fill.setColorAt(1, Palette::white(mix(0.74, 0.80, pressed)));
        p.fillPath(shape, fill);
        p.strokePath(shape, QPen(Palette::white(0, 0.35), 0.6));
    });
    addShadow(background, Palette::white(0, mix(0.30, 0.10, pressed)), 1, {0, 1});
    background.draw(painter);
    if (label)
        label(painter, rect);
    painter.restore();
}

void DarkMetalButtonStyle::paint(QPainter& painter, const QRectF& rect, double pressed,
                                 const LabelPainter& label) const {
    painter.save();
    scaleAbout(painter, rect.center(), mix(1.0, 0.97, pressed));
    const double ratio = pixelRatio(painter);
    const QPainterPath shape = continuousRoundedRect(rect, 6);
    Layer background = paintLayer(rect, 8, ratio, [&](QPainter& p) {
        QLinearGradient fill(rect.topLeft(), rect.bottomLeft());
        fill.setColorAt(0, Palette::white(mix(0.30, 0.13, pressed)));
        fill.setColorAt(1, Palette::white(mix(0.17, 0.19, pressed)));
        p.fillPath(shape, fill);
        QLinearGradient edge(rect.topLeft(), rect.bottomLeft());
        edge.setColorAt(0, Palette::white(1, 0.22));
        edge.setColorAt(1, Palette::white(0, 0.6));
        p.strokePath(shape, QPen(QBrush(edge), 0.8));
    });
    addShadow(background, Palette::white(0, mix(0.55, 0.2, pressed)), mix(2.0, 0.5, pressed),
              {0, mix(1.5, 0.5, pressed)});
    // The whole button fades when disabled, label included, as one group.
    Layer whole = paintLayer(background.rect, 0, ratio, [&](QPainter& p) {
        background.draw(p);
        if (label)
            label(p, rect);
    });
    whole.draw(painter, enabled ? 1.0 : 0.45);
    painter.restore();
}

QString RecordButtonStyle::caption() const {
    if (isPaused())
        return QStringLiteral("RESUME");
    if (isRecording())
        return QStringLiteral("REC");
    return QStringLiteral("RECORD");
}

double RecordButtonStyle::faceScale(bool pressed) const {
    if (pressed)
        return 0.92;
    return isRecording() ? 0.96 : 1.0;
}

double RecordButtonStyle::ringGlow(double t) const {
    if (isRecording())
        return 0.75 + 0.25 * std::sin(4.0 * t);
    if (isPaused() && std::sin(2.0 * std::numbers::pi * t) > 0.0)
        return 0.6;
    return 0.0;
}

namespace {

QColor systemRed() {
    return Palette::rgb(1.0, 0.23, 0.19);
}

void paintBezel(QPainter& p, const QRectF& bezel) {
    QLinearGradient bezelFill(bezel.topLeft(), bezel.bottomLeft());
    bezelFill.setColorAt(0, Palette::white(0, 0.9));
    bezelFill.setColorAt(1, Palette::white(0.3));
    QLinearGradient rimFill(bezel.topLeft(), bezel.bottomLeft());
    rimFill.setColorAt(0, Palette::white(0, 0.7));
    rimFill.setColorAt(1, Palette::white(1, 0.2));
    drawRimmedDisc(p, bezel, bezelFill, QPen(QBrush(rimFill), 1));
}

// The status ring, lit or dark, on a layer reaching `margin` beyond it.
Layer ringLayer(const QRectF& ringRect, bool lit, double margin, double ratio) {
    const QColor ringColor = lit ? Palette::rgb(1.0, 0.16, 0.12) : Palette::rgb(0.36, 0.06, 0.05);
    return paintLayer(ringRect, margin, ratio, [&](QPainter& rp) {
        rp.setPen(QPen(ringColor, 3));
        rp.drawEllipse(ringRect);
    });
}

// The lit ring's glows at full strength, as the key's layers keep them.
struct RingGlows {
    const Layer* glows = nullptr;
    const Layer* outerGlowOfInner = nullptr;
};

RingGlows ringGlows(RecordButtonStyle::Layers& cache, const std::tuple<double, QPointF>& geometry,
                    const QRectF& ringRect, double ratio) {
    std::optional<Layer> source;
    std::optional<Layer> inner;
    const auto glowSource = [&]() -> const Layer& {
        if (!source)
            source = ringLayer(ringRect, true, RecordButtonStyle::glowMargin, ratio);
        return *source;
    };
    const auto innerGlow = [&]() -> const Layer& {
        if (!inner)
            inner = shadowOf(glowSource(), systemRed(), 5, {});
        return *inner;
    };
    RingGlows result;
    // The inner glow and the ring's part of the outer one are both drawn
    // at p: kept as one layer they cost one blend a frame, within a level
    // of drawing them one after the other.
    result.glows = &cache.glows.get(geometry, ratio, [&] {
        Layer both = shadowOf(glowSource(), Palette::withAlpha(systemRed(), 0.6), 10, {});
        QPainter bp(&both.image);
        bp.setRenderHint(QPainter::SmoothPixmapTransform);
        bp.drawImage(QPointF(0, 0), innerGlow().image);
        return both;
    });
    result.outerGlowOfInner = &cache.outerGlowOfInner.get(geometry, ratio, [&] {
        return shadowOf(uncoveredBy(innerGlow(), glowSource()), Palette::withAlpha(systemRed(), 0.6), 10, {});
    });
    return result;
}

// The face with its caption and shadow, unscaled; between raised (0) and
// sunk (1) the shadow follows the face's spring.
const Layer& faceLayer(const RecordButtonStyle& style, RecordButtonStyle::Layers& cache,
                       const QPointF& center, double faceScale, double sunk, double ratio) {
    const double d = style.diameter;
    const double f = d - 17;
    const QRectF faceRect(center.x() - f / 2, center.y() - f / 2, f, f);
    const bool recording = style.isRecording();
    const QString caption = style.caption();
    const auto faceKey = std::make_tuple(d, center, recording, caption, faceScale, sunk);
    return cache.face.get(faceKey, ratio, [&] {
        Layer layer = paintLayer(faceRect, 9, ratio * faceScale, [&](QPainter& fp) {
            QRadialGradient fill(faceRect.left() + 0.4 * f, faceRect.top() + 0.3 * f, 0.45 * d);
            const double inner = 1.0 / (0.45 * d); // the gradient starts at radius 1
            if (recording) {
                fill.setColorAt(inner, Palette::rgb(0.95, 0.25, 0.22));
                fill.setColorAt(1, Palette::rgb(0.55, 0.03, 0.03));
            } else {
                fill.setColorAt(inner, Palette::rgb(0.88, 0.20, 0.18));
                fill.setColorAt(1, Palette::rgb(0.45, 0.03, 0.03));
            }
            fill.setColorAt(0, fill.stops().front().second);
            drawRimmedDisc(fp, faceRect, fill, QPen(Palette::white(0, 0.45), 0.6));
            // Highlight over the top: 198° to 342° clockwise from the rightmost point.
            fp.setPen(QPen(Palette::white(1, 0.3), 1));
            fp.drawArc(faceRect.adjusted(2.5, 2.5, -2.5, -2.5), 18 * 16, 144 * 16);

            const QPainterPath text = centredText(caption, {7.5, QFont::Black, 0.3}, faceRect.center());
            fp.setPen(Qt::NoPen);
            fp.setBrush(Palette::white(1, 0.28));
            fp.drawPath(text.translated(0, 0.7));
            fp.setBrush(Palette::rgb(0.32, 0.02, 0.02));
            fp.drawPath(text);
        });
        addShadow(layer, Palette::white(0, mix(0.65, 0.25, sunk)), mix(2.0, 0.5, sunk),
                  {0, mix(2.5, 0.8, sunk)});
        return layer;
    });
}

} // namespace

void RecordButtonStyle::paint(QPainter& painter, const QPointF& center, double faceScale, double sunk,
                              double t, Layers* layers) const {
    const double d = diameter;
    const double ratio = pixelRatio(painter);
    const QRectF bezel(center.x() - d / 2, center.y() - d / 2, d, d);
    const double glow = ringGlow(t);
    Layers fresh;
    Layers& cache = layers ? *layers : fresh;
    const auto geometry = std::make_tuple(d, center);

    // The ring, lit or dark, and its two glows: red at opacity p blurred by 5,
    // and, blurred by 10 at 0.6 p, the ring together with that first glow.
    // The second glow is therefore p × (the ring's) + p² × (the first glow's
    // part outside the ring), so all three are kept at full strength.
    const QRectF ringRect = bezel.adjusted(4.5, 4.5, -4.5, -4.5);
    const bool lit = glow > 0;
    // A kept ring is drawn from a layer as tight as the stroke allows (the
    // glows need the full margin); the margins differ by 28 points, so at any
    // ratio in quarters the two grids agree.
    const Layer& ring = cache.ring.get(std::tuple_cat(geometry, std::make_tuple(lit)), ratio, [&] {
        return ringLayer(ringRect, lit, layers ? 2.0 : glowMargin, ratio);
    });
    const RingGlows glows = lit ? ringGlows(cache, geometry, ringRect, ratio) : RingGlows{};
    // Face, scaled about the centre.
    const Layer& face = faceLayer(*this, cache, center, faceScale, sunk, ratio);

    const auto draw = [&](QPainter& p) {
        if (layers)
            cache.bezel
                .get(
                    geometry, ratio,
                    [&] { return paintLayer(bezel, 1, ratio, [&](QPainter& bp) { paintBezel(bp, bezel); }); })
                .draw(p);
        else
            paintBezel(p, bezel);
        if (lit) {
            glows.outerGlowOfInner->draw(p, glow * glow);
            glows.glows->draw(p, glow);
        }
        ring.draw(p);
        p.save();
        scaleAbout(p, center, faceScale);
        face.draw(p);
        p.restore();
    };
    // Starting or stopping, the key fades as one piece.
    const double opacity = isBusy() && !isRecording() && !isPaused() ? 0.7 : 1.0;
    if (layers && opacity == 1.0) {
        // Straight onto the painter: the same pixels as one layer would give, one copy fewer per frame.
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        draw(painter);
        painter.restore();
        return;
    }
    paintLayer(bezel, glowMargin, ratio, draw).draw(painter, opacity);
}

MetalButton::MetalButton(Look look, QSizeF buttonSize, LabelPainter label, QWidget* parent)
    : QAbstractButton(parent), look_(look), buttonSize_(buttonSize), label_(std::move(label)),
      press_(0.0, this) {
    setFixedSize(int(std::ceil(buttonSize.width())) + 2 * shadowMargin,
                 int(std::ceil(buttonSize.height())) + 2 * shadowMargin);
    setFocusPolicy(Qt::NoFocus);
    connect(&press_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::pressed, this,
            [this] { press_.easeTo(1.0, LightMetalButtonStyle::pressSeconds, QEasingCurve::OutQuad); });
    connect(this, &QAbstractButton::released, this,
            [this] { press_.easeTo(0.0, LightMetalButtonStyle::pressSeconds, QEasingCurve::OutQuad); });
}

void MetalButton::setLabelPainter(LabelPainter label) {
    label_ = std::move(label);
    labelChanged();
}

void MetalButton::labelChanged() {
    picture_.clear();
    update();
}

QRectF MetalButton::buttonRect() const {
    return QRectF(QPointF(shadowMargin, shadowMargin), buttonSize_);
}

void MetalButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The keys under the record key's glow repaint with every ring frame: they
    // keep their picture until the press, the enabling or the label changes.
    const double ratio = pixelRatio(p);
    const double pressed = press_.value();
    const bool enabled = isEnabled();
    picture_
        .get({pressed, enabled}, ratio,
             [&] {
                 return paintLayer(QRectF(rect()), 0, ratio, [&](QPainter& lp) {
                     lp.setRenderHints(lp.renderHints(), false);
                     lp.setRenderHints(p.renderHints());
                     if (look_ == Look::light)
                         LightMetalButtonStyle{}.paint(lp, buttonRect(), pressed, label_);
                     else
                         DarkMetalButtonStyle{enabled}.paint(lp, buttonRect(), pressed, label_);
                 });
             })
        .draw(p);
}

bool MetalButton::hitButton(const QPoint& pos) const {
    return buttonRect().contains(pos);
}

void MetalButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

RecordButton::RecordButton(double diameter, QWidget* parent, Clock clock)
    : QAbstractButton(parent), clock_(std::move(clock)), face_(1.0, this) {
    style_.diameter = diameter;
    const int side = int(std::ceil(diameter + 2 * RecordButtonStyle::glowMargin));
    setFixedSize(side, side);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Record"));
    // The ring pulses at a few hertz; 30 frames a second is smooth enough.
    ringClock_.setInterval(34);
    ringClock_.setTimerType(Qt::PreciseTimer);
    connect(&ringClock_, &QTimer::timeout, this, &RecordButton::ringTick);
    connect(&face_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::pressed, this, [this] { updateFace(true); });
    connect(this, &QAbstractButton::released, this, [this] { updateFace(true); });
}

void RecordButton::setPhase(TakePhase phase) {
    if (style_.phase == phase)
        return;
    const bool wasRecording = style_.isRecording();
    style_.phase = phase;
    setAccessibleName(style_.isPaused() ? QStringLiteral("Resume") : QStringLiteral("Record"));
    if (style_.isRecording() || style_.isPaused())
        ringClock_.start();
    else
        ringClock_.stop();
    if (wasRecording != style_.isRecording())
        updateFace(false);
    update();
}

void RecordButton::ringTick() {
    // A paused ring holds its glow for half a second: only a change is repainted.
    if (style_.ringGlow(clock_()) != paintedGlow_)
        update();
}

void RecordButton::updateFace(bool fromPress) {
    if (fromPress)
        face_.springTo(style_.faceScale(isDown()), 0.22, 0.55);
    else
        face_.springTo(style_.faceScale(isDown()), 0.3, 0.7);
}

void RecordButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The face sinks from scale 1 to 0.96 (recording) or 0.92 (pressed); the
    // shadow shrinks along with it, so it moves with the spring.
    const double sunk = std::clamp((1.0 - face_.value()) / 0.04, 0.0, 1.0);
    const double t = clock_();
    paintedGlow_ = style_.ringGlow(t);
    style_.paint(p, QRectF(rect()).center(), face_.value(), sunk, t, &layers_);
}

void RecordButton::settle() {
    face_.finish();
}

bool RecordButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= style_.diameter * style_.diameter / 4;
}

} // namespace mavolin
