#pragma once

#include "core/Clock.h"
#include "ui/hardware/Motion.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace mavolin {

// The product lettering: a red "MAV" that lights like a recording lamp
// (blinking while recording, steady while paused) and an engraved "OLIN".
// The widget is larger than the lettering by glowMargin so the glow has room.
class BrandTitle : public QWidget {
    Q_OBJECT
public:
    static constexpr int glowMargin = 12;
    static constexpr double fadeSeconds = 0.15;

    explicit BrandTitle(QWidget* parent = nullptr, Clock clock = systemClock());

    void setRecording(bool recording);
    void setPaused(bool paused);
    bool isLit() const { return lit_; }
    QSize sizeHint() const override;

    // Whether the lamp is lit at clock time t: recording blinks at 1 Hz, paused is steady.
    static bool lampLit(bool recording, bool paused, double t);
    static QString accessibleLabel(bool recording, bool paused);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    QImage& look(bool lit);

    Clock clock_;
    bool recording_ = false;
    bool paused_ = false;
    bool lit_ = false;
    QTimer lampClock_;
    AnimatedValue lamp_;
    QImage litLook_;
    QImage unlitLook_;
};

} // namespace mavolin
