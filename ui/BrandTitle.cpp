/*
 * Draws the name as a row in which MAV is a lamp and OLIN is plain engraving. Ticks of the
 * half-second clock and calls to setPhase both lead to refresh, which works out from phase and
 * time whether the lamp is lit and starts a fade when that changes. Each step of the fade asks for
 * a repaint, and paintEvent blends pictures kept by picture().
 */
#include "ui/BrandTitle.h"

#include "ui/hardware/Engraved.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace mavolin {

namespace {

constexpr double tracking = 2.5;

FontSpec titleFont(const QFont& font) {
    // The panel passes the system face at 16 pt, black weight.
    const double size = font.pointSizeF() > 0 ? font.pointSizeF() : 16.0;
    return {size, QFont::Weight(font.weight()), tracking};
}

} // namespace

BrandTitle::BrandTitle(QWidget* parent, Clock clock)
    : QWidget(parent), clock_(std::move(clock)), lampClock_(clock_, this), lamp_(0.0, this) {
    QFont f = font();
    f.setPointSizeF(16);
    f.setWeight(QFont::Black);
    setFont(f);
    connect(&lampClock_, &HalfSecondClock::tick, this, &BrandTitle::refresh);
    lamp_.setClock(clock_);
    connect(&lamp_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    lampClock_.start();
    refresh();
    // Sets the lamp outright, so a new title does not begin with a fade that refresh may have
    // started.
    lamp_.setImmediately(lit_ ? 1.0 : 0.0);
}

bool BrandTitle::lampLit(TakePhase phase, double t) {
    if (phase == TakePhase::recording)
        return static_cast<long long>(std::floor(2.0 * t)) % 2 == 0;
    return phase == TakePhase::paused;
}

QString BrandTitle::accessibleLabel(TakePhase phase) {
    if (phase == TakePhase::recording)
        return QStringLiteral("MAVOLIN, recording");
    if (phase == TakePhase::paused)
        return QStringLiteral("MAVOLIN, paused");
    return QStringLiteral("MAVOLIN");
}

void BrandTitle::setPhase(TakePhase phase) {
    phase_ = phase;
    refresh();
}

void BrandTitle::refresh() {
    setAccessibleName(accessibleLabel(phase_));
    const bool lit = lampLit(phase_, clock_());
    // Only a change starts a fade; a tick that finds the same state must not restart one already
    // running.
    if (lit != lit_) {
        lit_ = lit;
        lamp_.easeTo(lit ? 1.0 : 0.0, fadeSeconds, QEasingCurve::InOutQuad);
    }
}

QSize BrandTitle::sizeHint() const {
    const FontSpec spec = titleFont(font());
    const QSizeF text = textSize(QStringLiteral("MAVOLIN"), spec);
    return QSize(int(std::ceil(text.width())) + 2 * glowMargin,
                 int(std::ceil(text.height())) + 2 * glowMargin);
}

void BrandTitle::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // The kept pictures are matched by size and ratio alone, so a new font has to empty them
        // here or the old lettering would stay.
        for (QImage& picture : pictures_)
            picture = {};
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

const QImage& BrandTitle::picture(Part part, double ratio) {
    // The reference points into the cache and holds its content until the font, size or ratio
    // changes.
    QImage& cached = pictures_[int(part)];
    const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
    if (!cached.isNull() && cached.size() == pixels && cached.devicePixelRatio() == ratio)
        return cached;

    const FontSpec spec = titleFont(font());
    const QSizeF mav = textSize(QStringLiteral("MAV"), spec);
    const QSizeF olin = textSize(QStringLiteral("OLIN"), spec);
    // One row: OLIN starts where MAV's advance (tracking included) ends.
    const double left = (width() - mav.width() - olin.width()) / 2;
    const double middle = height() / 2.0;
    if (part == Part::olin) {
        const QPainterPath olinPath =
            centredText(QStringLiteral("OLIN"), spec, QPointF(left + mav.width() + olin.width() / 2, middle));
        cached = paintLayer(QRectF(rect()), 0, ratio, [&](QPainter& p) {
                     drawEngraved(p, olinPath, Palette::engrave());
                 }).image;
        return cached;
    }
    const bool lit = part == Part::mavLit;
    const QPainterPath mavPath =
        centredText(QStringLiteral("MAV"), spec, QPointF(left + mav.width() / 2, middle));
    const QRectF box = mavPath.boundingRect();
    // Each picture covers the whole widget, so all of them can be drawn into the same area and
    // line up without offsets.
    Layer layer = paintLayer(QRectF(rect()), 0, ratio, [&](QPainter& p) {
        QLinearGradient fill(QPointF(0, box.top()), QPointF(0, box.bottom()));
        if (lit) {
            fill.setColorAt(0, Palette::rgb(1.0, 0.28, 0.22));
            fill.setColorAt(1, Palette::rgb(0.86, 0.06, 0.05));
        } else {
            fill.setColorAt(0, Palette::rgb(0.70, 0.10, 0.08));
            fill.setColorAt(1, Palette::rgb(0.52, 0.05, 0.04));
        }
        p.fillPath(mavPath, fill);
    });
    if (lit) {
        // Without an offset these shadows spread evenly and read as a glow, a tight one first and
        // a wider, fainter one after it.
        addShadow(layer, Palette::withAlpha(Palette::recRed(), 0.9), 4, {});
        addShadow(layer, Palette::withAlpha(Palette::recRed(), 0.5), 9, {});
    } else {
        addShadow(layer, Palette::white(1, 0.7), 0, {0, 1});
    }
    cached = layer.image;
    return cached;
}

void BrandTitle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Pictures at the painter's ratio, so a 3x snapshot is as sharp as the screen.
    const double ratio = pixelRatio(p);
    const QRectF area(rect());
    p.drawImage(area, picture(Part::olin, ratio));
    // Only the lamp fades: the lit MAV grows over the unlit one.
    const double lamp = lamp_.value();
    if (lamp < 1.0)
        p.drawImage(area, picture(Part::mavUnlit, ratio));
    if (lamp > 0.0) {
        // Set after the other pictures are drawn, so at a lamp value of 0.4 only the lit MAV is
        // thinned, over a solid unlit one.
        p.setOpacity(lamp);
        p.drawImage(area, picture(Part::mavLit, ratio));
    }
}

} // namespace mavolin
