#pragma once

#include "core/Clock.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/Motion.h"
#include "ui/hardware/TakePhase.h"

#include <QAbstractButton>

#include <functional>
#include <tuple>

class QPainter;

namespace mavolin {

// Draws a button's caller-supplied label into the label rectangle.
using LabelPainter = std::function<void(QPainter&, const QRectF&)>;

// `pressed` runs from 0 (up) to 1 (down) so that the press can be animated.

// The small light button on the champagne plate.
struct LightMetalButtonStyle {
    static constexpr double pressSeconds = 0.08;
    void paint(QPainter& painter, const QRectF& rect, double pressed, const LabelPainter& label) const;
};

// The keys of the dark transport deck.
struct DarkMetalButtonStyle {
    static constexpr double pressSeconds = 0.08;
    bool enabled = true;
    void paint(QPainter& painter, const QRectF& rect, double pressed, const LabelPainter& label) const;
};

// The large round record key; it shows the recorder's state by its label,
// its face and a pulsing status ring.
struct RecordButtonStyle {
    TakePhase phase = TakePhase::idle;
    double diameter = 60.0;

    // The ring glows beyond the diameter by up to this much.
    static constexpr double glowMargin = 30.0; // three sigmas of the wider glow

    bool isRecording() const { return phase == TakePhase::recording; }
    bool isPaused() const { return phase == TakePhase::paused; }
    // The recorder is not idle.
    bool isBusy() const { return phase != TakePhase::idle; }

    QString caption() const;
    // The face's scale when settled: pressed 0.92, recording 0.96, else 1.
    double faceScale(bool pressed) const;
    // Glow strength p of the status ring at clock time t (0 = dark ring without glow).
    double ringGlow(double t) const;

    // What a key keeps between paints: the bezel, the ring and its glows at
    // full strength, and the face as last drawn. The ring clock then only
    // changes the opacity the glows are drawn at.
    struct Layers {
        CachedLayer<std::tuple<double, QPointF>> bezel;
        CachedLayer<std::tuple<double, QPointF, bool>> ring;
        CachedLayer<std::tuple<double, QPointF>> glows;
        CachedLayer<std::tuple<double, QPointF>> outerGlowOfInner;
        CachedLayer<std::tuple<double, QPointF, bool, QString, double, double>> face;
    };

    // faceScale may be mid-animation; sunk runs from 0 (raised, long shadow) to
    // 1 (pressed in, small shadow). Without `layers` everything is built afresh.
    void paint(QPainter& painter, const QPointF& center, double faceScale, double sunk, double t,
               Layers* layers = nullptr) const;
};

// A push button in one of the metal styles, with a label painted by the caller.
// The widget is larger than the button by shadowMargin on every side so that
// the drop shadow has room; clicks count only on the button itself.
class MetalButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { light, dark };
    static constexpr int shadowMargin = 8;

    MetalButton(Look look, QSizeF buttonSize, LabelPainter label, QWidget* parent = nullptr);

    void setLabelPainter(LabelPainter label);
    QRectF buttonRect() const;
    double pressAmount() const { return press_.value(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;
    // The label painter draws something else now: repaint from scratch.
    void labelChanged();

private:
    Look look_;
    QSizeF buttonSize_;
    LabelPainter label_;
    AnimatedValue press_;
    CachedLayer<std::tuple<double, bool>> picture_; // by press and enabled
};

// The round record key with its ring clock (at most 30 Hz, only while a take is
// recording or paused).
class RecordButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordButton(double diameter = 60.0, QWidget* parent = nullptr, Clock clock = systemClock());

    void setPhase(TakePhase phase);
    const RecordButtonStyle& style() const { return style_; }
    bool ringClockRunning() const { return ringClock_.isActive(); }
    // Shows the face where its spring is heading.
    void settle();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void updateFace(bool fromPress);
    void ringTick();

    RecordButtonStyle style_;
    RecordButtonStyle::Layers layers_;
    Clock clock_;
    QTimer ringClock_;
    AnimatedValue face_;
    double paintedGlow_ = -1.0; // the ring's glow as last painted
};

} // namespace mavolin
