#pragma once

#include "core/Clock.h"
#include "ui/hardware/Motion.h"
#include "ui/hardware/TakePhase.h"

#include <QImage>
#include <QWidget>

namespace mavolin {

// The product lettering: a red "MAV" that lights like a recording lamp
// (blinking while recording, steady while paused) and an engraved "OLIN".
// The widget is larger than the lettering by glowMargin so the glow has room.
class BrandTitle : public QWidget {
    Q_OBJECT
public:
    static constexpr int glowMargin = 27; // three sigmas of the widest glow
    static constexpr double fadeSeconds = 0.15;

    explicit BrandTitle(QWidget* parent = nullptr, Clock clock = systemClock());

    void setPhase(TakePhase phase);
    bool isLit() const { return lit_; }
    // The lamp's brightness as drawn (0 to 1, moving during a fade).
    double lampLevel() const { return lamp_.value(); }
    // Shows the lamp where its fade is heading.
    void settle() { lamp_.finish(); }
    QSize sizeHint() const override;

    // Whether the lamp is lit at clock time t: recording blinks at 1 Hz, paused is steady.
    static bool lampLit(TakePhase phase, double t);
    static QString accessibleLabel(TakePhase phase);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum class Part { mavUnlit, mavLit, olin };
    void refresh();
    const QImage& picture(Part part, double ratio);

    Clock clock_;
    TakePhase phase_ = TakePhase::idle;
    bool lit_ = false;
    HalfSecondClock lampClock_;
    AnimatedValue lamp_;
    QImage pictures_[3];
};

} // namespace mavolin
