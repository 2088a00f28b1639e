/*
 * Builds the application and device sources and the icons that go with them. Both icon engines
 * only implement painting; their shared base turns that into pixmaps of the size and scale asked
 * for.
 */
#include "sources/AudioSource.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace mavolin {

namespace {

// The glyph is designed on a 16 × 16 grid and scaled to the rectangle asked for.
constexpr qreal kGlyphGrid = 16.0;

// An icon that is only painted: its pixmaps are rendered from paint() at the
// size actualSize() allows.
class PaintedIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // In device pixels: 16 × 16 at a scale of 2 makes a pixmap of 32 × 32.
        QPixmap pixmap(actualSize(size, mode, state) * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), pixmap.size()), mode, state);
        painter.end();
        // Set only after painting. Earlier, the painter would work in scaled units and the
        // rectangle, which is in pixels, would be too large.
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }
};

class MicrophoneIconEngine final : public PaintedIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // Looked up at each paint, so the ink follows the palette in use at that time.
        const QColor ink = QGuiApplication::palette().color(
            mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
        const qreal side = std::min(rect.width(), rect.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Centres a square in the rectangle: in one of 32 × 16 the side is 16 and the glyph starts
        // 8 to the right. From here on coordinates are those of the grid.
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side / kGlyphGrid, side / kGlyphGrid);

        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(5.5, 1.0, 5.0, 9.0), 2.5, 2.5);
        painter->fillPath(capsule, ink);

        QPainterPath stand;
        stand.moveTo(3.25, 7.0);
        // Runs from the left end through the bottom to the right end. Its lowest point is 2.75 +
        // 9.5 = 12.25, where the stem below begins.
        stand.arcTo(QRectF(3.25, 2.75, 9.5, 9.5), 180.0, 180.0);
        stand.moveTo(8.0, 12.25);
        stand.lineTo(8.0, 14.5);
        stand.moveTo(5.5, 14.5);
        stand.lineTo(10.5, 14.5);
        QPen pen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->strokePath(stand, pen);
        painter->restore();
    }

    QIconEngine* clone() const override { return new MicrophoneIconEngine; }
    QString key() const override { return QStringLiteral("mavolin-microphone"); }
    bool isNull() override { return false; }
};

// Holds the full-size icon and draws it into the small square only when the
// small icon is painted.
class ResizedIconEngine final : public PaintedIconEngine {
public:
    ResizedIconEngine(QIcon full, int side) : full_(std::move(full)), side_(side) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        full_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        // `side` is an upper limit: with 16, a request for 32 × 32 gives 16 × 16, and one for 12 ×
        // 12 stays as it is.
        return QSize(side_, side_).boundedTo(size);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(side_, side_)}; }

    QIconEngine* clone() const override { return new ResizedIconEngine(full_, side_); }
    QString key() const override { return QStringLiteral("mavolin-resized"); }
    bool isNull() override { return full_.isNull(); }

private:
    QIcon full_;
    int side_;
};

} // namespace

AudioSource AudioSource::application(const QString& appIdentity, int32_t pid, const QString& name,
                                     QIcon icon) {
    // The first field carries the prefix, while Application keeps the bare identity; device() does
    // the same with its uid.
    return {kApplicationSourcePrefix + appIdentity, name, Application{appIdentity, pid}, std::move(icon)};
}

AudioSource AudioSource::device(const QString& uid, const QString& name, QIcon icon) {
    return {kDeviceSourcePrefix + uid, name, Device{uid}, std::move(icon)};
}

QIcon microphoneIcon() {
    // Made on the first call and then shared by the copies handed out; the QIcon owns the engine.
    static const QIcon icon(new MicrophoneIconEngine);
    return icon;
}

QIcon resizedIcon(const QIcon& icon, int side) {
    // A null icon stays a plain null icon and gets no engine around it.
    if (icon.isNull())
        return {};
    return QIcon(new ResizedIconEngine(icon, side));
}

} // namespace mavolin
