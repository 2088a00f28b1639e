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
    : QWidget(parent), clock_(std::move(clock)), lamp_(0.0, this) {
    QFont f = font();
    f.setPointSizeF(16);
    f.setWeight(QFont::Black);
    setFont(f);
    lampClock_.setInterval(500);
    connect(&lampClock_, &QTimer::timeout, this, &BrandTitle::refresh);
    lamp_.setClock(clock_);
    connect(&lamp_, &AnimatedValue::changed, this, qOverload<>(&QWidget::update));
    lampClock_.start();
    refresh();
    lamp_.setImmediately(lit_ ? 1.0 : 0.0);
}

bool BrandTitle::lampLit(bool recording, bool paused, double t) {
    if (recording)
        return static_cast<long long>(std::floor(2.0 * t)) % 2 == 0;
    return paused;
}

QString BrandTitle::accessibleLabel(bool recording, bool paused) {
    if (recording)
        return QStringLiteral("MAVOLIN, recording");
    if (paused)
        return QStringLiteral("MAVOLIN, paused");
    return QStringLiteral("MAVOLIN");
}

void BrandTitle::setRecording(bool recording) {
    recording_ = recording;
    refresh();
}

void BrandTitle::setPaused(bool paused) {
    paused_ = paused;
    refresh();
}

void BrandTitle::refresh() {
    setAccessibleName(accessibleLabel(recording_, paused_));
    const bool lit = lampLit(recording_, paused_, clock_());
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
        litLook_ = {};
        unlitLook_ = {};
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

QImage& BrandTitle::look(bool lit) {
    QImage& cached = lit ? litLook_ : unlitLook_;
    const double ratio = devicePixelRatioF();
    if (!cached.isNull() && cached.size() == size() * ratio && cached.devicePixelRatio() == ratio)
        return cached;

    const FontSpec spec = titleFont(font());
    const QSizeF mav = textSize(QStringLiteral("MAV"), spec);
    const QSizeF whole = textSize(QStringLiteral("MAVOLIN"), spec);
    const QPointF origin((width() - whole.width()) / 2, height() / 2);
    // Both runs share one baseline; centring uses the line box of the whole row.
    const QPainterPath mavPath =
        centredText(QStringLiteral("MAV"), spec, origin + QPointF(mav.width() / 2, 0));
    const QPainterPath olinPath = centredText(
        QStringLiteral("OLIN"), spec, origin + QPointF(mav.width() + (whole.width() - mav.width()) / 2, 0));
    const QRectF box = mavPath.boundingRect();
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
        addShadow(layer, Palette::withAlpha(Palette::recRed(), 0.9), 4, {});
        addShadow(layer, Palette::withAlpha(Palette::recRed(), 0.5), 9, {});
    } else {
        addShadow(layer, Palette::white(1, 0.7), 0, {0, 1});
    }
    cached = layer.image;
    QPainter p(&cached);
    p.setRenderHint(QPainter::Antialiasing);
    drawEngraved(p, olinPath, Palette::engrave());
    return cached;
}

void BrandTitle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double lamp = lamp_.value();
    if (lamp < 1.0)
        p.drawImage(QPointF(0, 0), look(false));
    if (lamp > 0.0) {
        p.setOpacity(lamp);
        p.drawImage(QPointF(0, 0), look(true));
    }
}

} // namespace mavolin
