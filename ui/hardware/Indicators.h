#pragma once

#include "ui/hardware/Layer.h"
#include "ui/hardware/Motion.h"

#include <QColor>
#include <QWidget>

#include <tuple>

class QPainter;

namespace mavolin {

// A 6 × 6 glowing lamp. `on` runs from 0 (dark) to 1 (lit) so it can fade.
struct LEDDot {
    static constexpr double diameter = 6.0;
    static constexpr double fadeSeconds = 0.2;
    static constexpr double glowMargin = 9.0;
    double on = 0.0;
    QColor color;

    // The glow and the bright lip below the lamp, kept at full strength between
    // paints so that a fading lamp only changes the opacity they are drawn at.
    // The lit lamp's alpha differs from the part-lit one's, hence the flag.
    struct Layers {
        using Key = std::tuple<QColor, QPointF, bool>;
        CachedLayer<Key> glow;
        CachedLayer<Key> lip;
        CachedLayer<Key> lipOfGlow;
    };

    // Without `layers` the glow is built afresh.
    void paint(QPainter& painter, const QPointF& topLeft, Layers* layers = nullptr) const;
};

// A toggle switch with its own status lamp. The position (checked) belongs to
// the caller; `active` says whether the switch's function is in effect and
// lights the lamp and the green track glow. A disabled switch ignores clicks.
class HardwareSwitch : public QWidget {
    Q_OBJECT
public:
    static constexpr double bodyWidth = 32.0;
    static constexpr double bodyHeight = 15.0;
    static constexpr double spacing = 5.0;
    static constexpr int margin = 9; // room for the lamp's glow and the knob's shadow

    explicit HardwareSwitch(QWidget* parent = nullptr);

    bool isOn() const { return on_; }
    void setOn(bool on);
    bool isActive() const { return active_; }
    void setActive(bool active);
    bool lampLit() const { return on_ && active_ && !blinkDark_; }
    // Darkens a lit lamp for the dark phase of a blink that the caller drives.
    void setBlinkDark(bool dark);
    // Toggles without animation (the accessibility action); nothing when disabled.
    void toggle();
    // Shows the knob and lamp where they are heading, without their motion.
    void settle();
    // The switch is drawn as one group at this opacity (the panel dims it).
    void setGroupOpacity(double opacity);
    double groupOpacity() const { return groupOpacity_; }

signals:
    // Every change of position, the caller's setOn() included.
    void toggled(bool on);
    // Only changes the user made (click or accessibility action): the ones a
    // caller writes back to its setting.
    void userToggled(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void refreshLamp();
    void paintSwitch(QPainter& painter);

    bool on_ = false;
    bool active_ = false;
    bool blinkDark_ = false;
    bool pressedInside_ = false;
    double groupOpacity_ = 1.0;
    AnimatedValue knob_;
    AnimatedValue lamp_;
    LEDDot::Layers lampLayers_;
    CachedLayer<std::tuple<double, double>> picture_; // by knob and lamp
};

} // namespace mavolin
