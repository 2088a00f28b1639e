#pragma once

#include "core/Clock.h"
#include "ui/hardware/Motion.h"

#include <QAbstractButton>

#include <functional>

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
    bool isRecording = false;
    bool isPaused = false;
    bool isBusy = false; // the recorder is not idle
    double diameter = 60.0;

    // The ring glows beyond the diameter by up to this much.
    static constexpr double glowMargin = 30.0; // three sigmas of the wider glow

    QString caption() const;
    // The face's scale when settled: pressed 0.92, recording 0.96, else 1.
    double faceScale(bool pressed) const;
    // Glow strength p of the status ring at clock time t (0 = dark ring without glow).
    double ringGlow(double t) const;

    // faceScale may be mid-animation; sunk runs from 0 (raised, long shadow) to
    // 1 (pressed in, small shadow).
    void paint(QPainter& painter, const QPointF& center, double faceScale, double sunk, double t) const;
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

private:
    Look look_;
    QSizeF buttonSize_;
    LabelPainter label_;
    AnimatedValue press_;
};

// The round record key with its ring clock (at most 30 Hz, only while a take is
// recording or paused).
class RecordButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordButton(double diameter = 60.0, QWidget* parent = nullptr, Clock clock = systemClock());

    void setState(bool isRecording, bool isPaused, bool isBusy);
    const RecordButtonStyle& style() const { return style_; }
    bool ringClockRunning() const { return ringClock_.isActive(); }
    // Shows the face where its spring is heading.
    void settle();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void updateFace(bool fromPress);

    RecordButtonStyle style_;
    Clock clock_;
    QTimer ringClock_;
    AnimatedValue face_;
};

} // namespace mavolin
