/*
 * Draws widgets offscreen into PNG files. snapshot builds the application's models, poses a status
 * and a selected source, and hands a ContentView to render; renderIcon does the same with an
 * AppIconView. render checks the size, lays the widget out, paints it into an image, encodes that
 * in memory and only then opens the target file. Each outcome is printed as one line on stdout,
 * since none of these functions returns a result.
 */
#include "diagnostics/DebugTools.h"

#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "control/RecorderStatus.h"
#include "sources/SourceCatalog.h"
#include "ui/AppIconView.h"
#include "ui/ContentView.h"
#include "ui/meter/NeedlePhysics.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace mavolin::DebugTools {

namespace {

// Applications a user is likely to record, in their usual packagings: the
// recording look shows one of them when it runs.
const char* const preferredApplications[] = {
    "app:google-chrome",   "app:com.google.Chrome", "app:com.spotify.Client", "app:spotify_spotify",
    "app:spotify",         "app:firefox",           "app:firefox-esr",        "app:org.mozilla.firefox",
    "app:firefox_firefox",
};

// The order of preferredApplications decides, not the order of the catalog. Failing those, the
// first listed application is taken, and with no applications at all the current selection stays,
// which may be none.
std::optional<QString> recordingSource(const SourceCatalog& catalog, const std::optional<QString>& current) {
    const QList<AudioSource> listed = catalog.applications() + catalog.devices();
    for (const char* preferred : preferredApplications) {
        const QString id = QString::fromLatin1(preferred);
        if (std::any_of(listed.begin(), listed.end(), [&](const AudioSource& s) { return s.id == id; }))
            return id;
    }
    if (!catalog.applications().isEmpty())
        return catalog.applications().front().id;
    return current;
}

} // namespace

void snapshot(const SnapshotCommand& command) {
    // The models as the application makes them at launch; the recorder is never
    // started, so no capture runs and the meter reads silence. The panel shows
    // a posed status instead of the recorder's own.
    RecorderSettings settings;
    SourceCatalog catalog;
    // Blocks until the refresh is done; the source choices below read the catalog's lists.
    QCoro::waitFor(catalog.refresh()); // the lists the server confirms, as the menu shows them
    AudioRecorderManager recorder;
    RecorderStatus::Values look;
    if (command.recording || command.paused) {
        settings.setSelectedSourceID(recordingSource(catalog, settings.selectedSourceID()));
        settings.setVoipEnabled(true);
        // Paused wins when both flags are given.
        look.state = command.paused ? RecorderStatus::State::paused : RecorderStatus::State::recording;
        look.elapsed = 258; // 00:04:18
        look.lastRecordingPath = QStringLiteral("/tmp/x.m4a");
        look.debugNeedlePosition = 0.66;
    } else {
        // The idle look selects the first device, or nothing when the catalog has none.
        settings.setSelectedSourceID(
            catalog.devices().isEmpty() ? std::nullopt : std::optional(catalog.devices().front().id));
        look.debugNeedlePosition = NeedlePhysics::restStop;
    }
    const PosedRecorderStatus status(look);
    ContentView view(settings, catalog, recorder, status);
    view.settle();
    render(&view, QSizeF(ContentView::panelSize), 3.0, command.path);
}

void render(QWidget* view, QSizeF size, double scale, const std::string& path) {
    // The size is in points and the image in pixels: 300 × 200 points at scale 3.0 make 900 × 600
    // pixels.
    const QSize pixels(int(std::lround(size.width() * scale)), int(std::lround(size.height() * scale)));
    if (!view || pixels.isEmpty() || scale <= 0.0) {
        std::printf("render failed\n");
        std::fflush(stdout);
        return;
    }
    // The widget is never shown, so the polishing and layout that showing it would bring about are
    // forced here; otherwise children could be painted with stale geometry.
    view->setFixedSize(size.toSize());
    view->ensurePolished();
    if (QLayout* layout = view->layout())
        layout->activate();

    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // Must be set before painting: it makes the painter work in points, so the view fills the
    // larger pixel image instead of one corner of it.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent); // only what the view draws is opaque
    // Without the DrawWindowBackground flag the widget's own background is left out and the
    // transparent fill shows through.
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    // Encoding goes to memory first, so a failure there leaves an existing file at the path
    // untouched.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG") || png.isEmpty()) {
        std::printf("render failed\n");
        std::fflush(stdout);
        return;
    }
    QFile file(QString::fromStdString(path));
    // QFile buffers its writes; the flush brings out errors such as a full disk before success is
    // reported.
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
