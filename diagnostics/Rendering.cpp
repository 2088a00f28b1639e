#include "diagnostics/DebugTools.h"

#include "ui/AppIconView.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace mavolin::DebugTools {

void snapshot(const std::string& path, bool recording, bool paused) {
    std::printf("snapshot: not available yet (%s, recording=%s, paused=%s)\n", path.c_str(),
                recording ? "true" : "false", paused ? "true" : "false");
}

void render(QWidget* view, QSizeF size, double scale, const std::string& path) {
    const QSize pixels(int(std::lround(size.width() * scale)), int(std::lround(size.height() * scale)));
    if (!view || pixels.isEmpty() || scale <= 0.0) {
        std::printf("render failed\n");
        std::fflush(stdout);
        return;
    }
    view->setFixedSize(size.toSize());
    view->ensurePolished();
    if (QLayout* layout = view->layout())
        layout->activate();

    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent); // only what the view draws is opaque
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG") || png.isEmpty()) {
        std::printf("render failed\n");
        std::fflush(stdout);
        return;
    }
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(png) != png.size() ||
        !file.flush()) {
        std::printf("write failed: %s: %s\n", path.c_str(), file.errorString().toLocal8Bit().constData());
        std::fflush(stdout);
        return;
    }
    file.close();
    std::printf("wrote %s\n", path.c_str());
    std::fflush(stdout);
}

void renderIcon(const std::string& path) {
    AppIconView icon;
    render(&icon, QSizeF(AppIconView::canvas, AppIconView::canvas), 1.0, path);
}

} // namespace mavolin::DebugTools
