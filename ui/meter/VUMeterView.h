#pragma once

#include "audio/LevelMeter.h"
#include "core/Clock.h"
#include "ui/hardware/Motion.h"
#include "ui/meter/NeedlePhysics.h"
#include "ui/meter/VUScalePainter.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <optional>

namespace mavolin {

// The static parts of the meter, drawn once per size and resolution: bezel and
// face, backlight, printed scale, glass, and the recording ring.
struct MeterLayers {
    // The images reach this far beyond the meter on every side: the bezel's
    // white lip sits one point below it and its outline straddles the edge.
    static constexpr double outset = 2.0;

    QSizeF size; // the meter's frame; each image covers it grown by outset
    double bezelInset = 5.0;
    double ratio = 1.0;
    QImage bezelAndFace;
    QImage backlight;
    QImage scale;
    QImage glass;
    QImage ring;

    static MeterLayers build(QSizeF size, double bezelInset, double ratio);
    // In the meter's own coordinates (its frame's top-left is the origin).
    QRectF dialRect() const;
    // Where the images land, in the meter's own coordinates.
    QRectF imageRect() const;
    // Everything below the needle, with the backlight at an opacity.
    QImage under(double backlightOpacity) const;
    // Everything above the needle, with the recording ring at an opacity.
    QImage over(double ringOpacity) const;
};

// The analogue meter. While live it reads the level meter at most 30 times a
// second and steps the needle; 2.5 s after it goes quiet the clock stops and
// an idle meter repaints nothing. A frozen position shows a still needle.
class VUMeterView : public QWidget {
    Q_OBJECT
public:
    static constexpr double frameSeconds = 1.0 / 30.0;
    static constexpr double quietSeconds = 2.5;
    static constexpr double fadeSeconds = 0.9;

    // The widget is larger than the meter's frame by MeterLayers::outset on every side.
    static constexpr int outset = int(MeterLayers::outset);
    static QSize sizeFor(QSizeF frame) {
        return QSize(int(std::ceil(frame.width())) + 2 * outset, int(std::ceil(frame.height())) + 2 * outset);
    }

    // The level meter must outlive the view; null reads as silence.
    explicit VUMeterView(const LevelMeter* meter, QWidget* parent = nullptr, Clock clock = systemClock());

    void setRecording(bool isRecording);
    void setLive(bool isLive);
    void setFrozenPosition(std::optional<double> position);
    void setBezelInset(double inset);

    bool isAnimating() const { return animating_; }
    bool clockRunning() const { return frameClock_.isActive(); }
    double displayedPosition() const;
    const NeedlePhysics& physics() const { return physics_; }
    double backlightOpacity() const { return backlight_.value(); }
    double ringOpacity() const { return ring_.value(); }

    // One frame of the needle clock: step the needle and repaint what it swept.
    void advanceFrame();
    // Shows the lights where their fades are heading (a still picture of the state).
    void settle();
    // The meter's frame inside the widget.
    QRectF meterRect() const;

    // A meter that does not move: its lights and its needle.
    struct Still {
        bool isRecording = false;
        bool isLive = false;
        double position = NeedlePhysics::restStop;
        double bezelInset = 5.0;
    };
    // The meter drawn still into rect (used for the icon), at the painter's resolution.
    static void paintStill(QPainter& painter, const QRectF& rect, const Still& still);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool liveOrRecording() const { return recording_ || live_; }
    void liveChanged(bool wasLive);
    void setAnimating(bool animating);
    void updateClock();
    void fadeLights();
    void ensureLayers(double ratio);
    QRectF needleRect(double position) const;

    const LevelMeter* meter_;
    Clock clock_;
    bool recording_ = false;
    bool live_ = false;
    std::optional<double> frozen_;
    double bezelInset_ = 5.0;

    NeedlePhysics physics_;
    bool animating_ = false;
    std::optional<double> quietSince_; // clock time the meter went quiet; the clock stops 2.5 s later
    QTimer frameClock_;
    AnimatedValue backlight_;
    AnimatedValue ring_;

    QPointer<QWidget> watchedWindow_;
    MeterLayers layers_;
    QImage under_;
    QImage over_;
    double composedBacklight_ = -1.0;
    double composedRing_ = -1.0;
    VUScale::NeedleShadowCache shadow_;
};

} // namespace mavolin
