/*
 * Draws an indicator lamp and an on/off switch made of such a lamp, a track and a sliding knob,
 * and lets the switch be worked by mouse and by assistive technology. Setters and clicks change
 * plain flags, which then move two animated values, one for the knob and one for the lamp, and
 * their changes trigger repaints. The switch's picture is built from those two values and kept
 * while they stand still. Setting the state from code emits toggled; a click or an accessible
 * press emits userToggled as well.
 */
#include "ui/hardware/Indicators.h"

#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>

namespace mavolin {

// The disc is painted on every call, but the glow and lips come from layers kept at full strength,
// so a fade changes only the opacity they are drawn at.
void LEDDot::paint(QPainter& painter, const QPointF& topLeft, Layers* layers) const {
    const QRectF disc(topLeft, QSizeF(diameter, diameter));
    const double ratio = pixelRatio(painter);
    const Layer lamp = paintLayer(disc, glowMargin, ratio, [&](QPainter& p) {
        const QPointF centre(disc.left() + 0.4 * diameter, disc.top() + 0.35 * diameter);
        p.setPen(Qt::NoPen);
        if (on < 1.0) {
            QRadialGradient unlit(centre, 4);
            unlit.setColorAt(0, Palette::white(0.45));
            unlit.setColorAt(1, Palette::white(0.22));
            p.setBrush(unlit);
            p.drawEllipse(disc);
        }
        if (on > 0.0) {
            QRadialGradient lit(centre, 4);
            lit.setColorAt(0, Qt::white);
            lit.setColorAt(0.5, color);
            lit.setColorAt(1, Palette::withAlpha(color, 0.7));
            p.setOpacity(on);
            p.setBrush(lit);
            p.drawEllipse(disc);
            p.setOpacity(1);
        }
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Palette::white(0, 0.5), 0.5));
        p.drawEllipse(disc);
    });
    // The glow is the lamp's alpha in its colour at 0.9 on, blurred by 3; the
    // lip, a bright copy one step down of the lamp together with its glow, is
    // thus a fixed part plus `on` times the glow's part beside the lamp.
    Layers fresh;
    Layers& cache = layers ? *layers : fresh;
    // The shadows follow the lamp's alpha, which has two forms: below full strength the grey disc
    // lies under the colour, at full it is left out and the colour's fading rim stands alone.
    // Fading through 0.3 and 0.6 thus reuses one set of layers.
    const Layers::Key key{color, topLeft, on >= 1.0};
    const QPointF lipOffset(0, 0.6);
    const QColor lipColor = Palette::white(1, 0.6);
    const Layer& glow =
        cache.glow.get(key, ratio, [&] { return shadowOf(lamp, Palette::withAlpha(color, 0.9), 3, {}); });
    const Layer& lip = cache.lip.get(key, ratio, [&] { return shadowOf(lamp, lipColor, 0, lipOffset); });
    if (on > 0.0) {
        cache.lipOfGlow
            .get(key, ratio, [&] { return shadowOf(uncoveredBy(glow, lamp), lipColor, 0, lipOffset); })
            .draw(painter, on);
    }
    lip.draw(painter);
    if (on > 0.0)
        glow.draw(painter, on);
    lamp.draw(painter);
}

namespace {

// Presents the switch as a button with a single press action and the value On or Off, read from
// the widget at each query so that no copy can go stale.
class SwitchAccessible : public QAccessibleWidget {
public:
    explicit SwitchAccessible(HardwareSwitch* widget) : QAccessibleWidget(widget, QAccessible::Button) {
        addControllingSignal(QStringLiteral("toggled(bool)"));
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return QStringLiteral("VoIP Mix");
        if (t == QAccessible::Value)
            return switchWidget()->isOn() ? QStringLiteral("On") : QStringLiteral("Off");
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction())
            switchWidget()->toggle();
    }
    int childCount() const override { return 0; }

private:
    HardwareSwitch* switchWidget() const { return static_cast<HardwareSwitch*>(widget()); }
};

// Qt asks this about objects of many classes; returning null for anything but a switch leaves them
// to other factories.
QAccessibleInterface* switchAccessibleFactory(const QString&, QObject* object) {
    if (auto* widget = qobject_cast<HardwareSwitch*>(object))
        return new SwitchAccessible(widget);
    return nullptr;
}

} // namespace

HardwareSwitch::HardwareSwitch(QWidget* parent) : QWidget(parent), knob_(0.0, this), lamp_(0.0, this) {
    static const bool installed = [] {
        QAccessible::installFactory(switchAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setFixedSize(int(LEDDot::diameter + spacing + bodyWidth) + 2 * margin, int(bodyHeight) + 2 * margin);
    setAccessibleName(QStringLiteral("VoIP Mix"));
    connect(&knob_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    connect(&lamp_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
}

// Sets the state from code: the knob jumps instead of springing, and userToggled is not emitted.
// Returning early on an unchanged value also ends the loop when a slot of toggled sets the same
// state again.
void HardwareSwitch::setOn(bool on) {
    if (on_ == on)
        return;
    on_ = on;
    knob_.setImmediately(on ? 1.0 : 0.0);
    refreshLamp();
    emit toggled(on_);
}

void HardwareSwitch::setActive(bool active) {
    if (active_ == active)
        return;
    active_ = active;
    refreshLamp();
}

void HardwareSwitch::setBlinkDark(bool dark) {
    if (blinkDark_ == dark)
        return;
    blinkDark_ = dark;
    refreshLamp();
}

// on_ is read again after setOn() has emitted toggled, so if a slot changes the state back, the
// accessibility event and userToggled report the final one.
void HardwareSwitch::toggle() {
    if (!isEnabled())
        return;
    setOn(!on_);
    QAccessibleValueChangeEvent event(this, on_ ? QStringLiteral("On") : QStringLiteral("Off"));
    QAccessible::updateAccessibility(&event);
    emit userToggled(on_);
}

void HardwareSwitch::settle() {
    knob_.finish();
    lamp_.finish();
}

void HardwareSwitch::setGroupOpacity(double opacity) {
    if (groupOpacity_ == opacity)
        return;
    groupOpacity_ = opacity;
    update();
}

// Must follow each change of on_, active_ or blinkDark_: the lamp's target is taken from lampLit()
// here and not watched afterwards.
void HardwareSwitch::refreshLamp() {
    lamp_.easeTo(lampLit() ? 1.0 : 0.0, LEDDot::fadeSeconds, QEasingCurve::InOutQuad);
    update();
}

// A press of another button clears the flag, so a right press during a left drag cancels the
// click.
void HardwareSwitch::mousePressEvent(QMouseEvent* event) {
    // Only a left click is a click: a context-menu click never changes a saved setting.
    pressedInside_ = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    event->accept();
}

void HardwareSwitch::mouseReleaseEvent(QMouseEvent* event) {
    // Disabled widgets get no mouse events, so a disabled switch keeps its position.
    const bool click =
        pressedInside_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared only after click has been worked out from it, and also when the release falls
    // outside.
    if (event->button() == Qt::LeftButton)
        pressedInside_ = false;
    if (!click || !isEnabled())
        return;
    // Not done through setOn(), which would place the knob at once; here it springs across. The
    // state changes before the signals so that slots see the new one.
    on_ = !on_;
    knob_.springTo(on_ ? 1.0 : 0.0, 0.22, 0.7);
    refreshLamp();
    emit toggled(on_);
    emit userToggled(on_);
}

void HardwareSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Painted as one group so a dimmed switch does not show its track through the knob.
    const double ratio = pixelRatio(painter);
    // The key has to hold every changing value that paintSwitch() reads; one left out would keep
    // an old picture on screen. The group opacity is applied to the finished picture and needs no
    // place in it.
    picture_
        .get({knob_.value(), lamp_.value()}, ratio,
             [&] { return paintLayer(QRectF(rect()), 0, ratio, [&](QPainter& p) { paintSwitch(p); }); })
        .draw(painter, groupOpacity_);
}

void HardwareSwitch::paintSwitch(QPainter& p) {
    const double top = margin;
    LEDDot{lamp_.value(), Palette::ledGreen()}.paint(
        p, QPointF(margin, top + (bodyHeight - LEDDot::diameter) / 2), &lampLayers_);

    const QRectF body(margin + LEDDot::diameter + spacing, top, bodyWidth, bodyHeight);
    const double ratio = pixelRatio(p);
    Layer track = paintLayer(body, 2, ratio, [&](QPainter& tp) {
        const QPainterPath shape = capsule(body);
        QLinearGradient fill(body.topLeft(), body.bottomLeft());
        fill.setColorAt(0, Palette::white(0.10));
        fill.setColorAt(1, Palette::white(0.26));
        tp.fillPath(shape, fill);
        tp.strokePath(shape, QPen(Palette::white(0, 0.6), 0.6));
        // The glow fades with the lamp rather than snapping on and off.
        if (lamp_.value() > 0.0)
            tp.fillPath(capsule(body.adjusted(2, 2, -2, -2)),
                        Palette::withAlpha(Palette::ledGreen(), 0.12 * lamp_.value()));
    });
    addShadow(track, Palette::white(1, 0.6), 0, {0, 0.8});
    track.draw(p);

    // The knob occupies 15 × 15 (13 plus 1 of padding) at the leading or trailing end.
    const double slot = 15.0;
    // The knob's slot travels bodyWidth - 15: at 0 it starts at the body's left edge, at 1 it ends
    // at the right edge.
    const double x = body.left() + knob_.value() * (bodyWidth - slot);
    const QRectF knob(x + 1, top + 1, 13, 13);
    Layer knobLayer = paintLayer(knob, 3, ratio, [&](QPainter& kp) {
        QLinearGradient fill(knob.topLeft(), knob.bottomLeft());
        fill.setColorAt(0, Palette::white(0.97));
        fill.setColorAt(1, Palette::white(0.6));
        kp.setBrush(fill);
        kp.setPen(QPen(Palette::white(0, 0.35), 0.5));
        kp.drawEllipse(knob);
        kp.setPen(Qt::NoPen);
        const QPointF c = knob.center();
        // Two grip lines, each 0.8 wide and centred 1.15 from the middle, which leaves a gap of
        // 1.5 between them.
        for (double dx : {-0.75 - 0.4, 0.75 + 0.4})
            kp.fillPath(capsule(QRectF(c.x() + dx - 0.4, c.y() - 2.5, 0.8, 5)), Palette::white(0, 0.25));
    });
    addShadow(knobLayer, Palette::white(0, 0.5), 1, {0, 1});
    knobLayer.draw(p);
}

} // namespace mavolin
