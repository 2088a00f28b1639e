#include "audio/LevelMeter.h"
#include "ui/hardware/BrushedMetal.h"
#include "ui/hardware/Palette.h"
#include "ui/meter/VUMeterView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

using namespace mavolin;

namespace {

// Paints the view the way its window would: into a surface of its pixel ratio,
// limited to the region the view asked to repaint.
QImage surface(const QWidget& view, double ratio) {
    QImage image(view.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// One needle frame while the meter animates: a step and a repaint of the
// rectangle the needle swept. The static layers are already cached.
void BM_MeterNeedleFrame(benchmark::State& state) {
    const double ratio = double(state.range(0));
    double now = 1000.0;
    LevelMeter meter([&] { return now; });
    VUMeterView view(&meter, nullptr, [&] { return now; });
    view.resize(VUMeterView::sizeFor({270, 88}));
    view.setLive(true);
    QImage image = surface(view, ratio);
    view.render(&image); // builds the cached layers once
    int frame = 0;
    for (auto _ : state) {
        now += 1.0 / 30;
        // A swinging level keeps the needle moving across the scale.
        meter.feed((frame++ / 15) % 2 ? 0.5f : 0.0005f, 1600, 48000.0);
        const double before = view.displayedPosition();
        view.advanceFrame();
        const QRect swept = VUScale::needleBounds({260, 78}, before)
                                .united(VUScale::needleBounds({260, 78}, view.displayedPosition()))
                                .translated(5, 5)
                                .toAlignedRect();
        view.render(&image, swept.topLeft(), QRegion(swept));
    }
}
BENCHMARK(BM_MeterNeedleFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A full repaint of the meter from its cached layers (window exposed, resized back).
void BM_MeterFullRepaintCached(benchmark::State& state) {
    const double ratio = double(state.range(0));
    LevelMeter meter;
    VUMeterView view(&meter);
    view.resize(VUMeterView::sizeFor({270, 88}));
    view.setRecording(true);
    QImage image = surface(view, ratio);
    view.render(&image);
    for (auto _ : state)
        view.render(&image);
}
BENCHMARK(BM_MeterFullRepaintCached)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Building the meter's static layers: what a resize or a change of screen costs.
void BM_MeterLayersBuild(benchmark::State& state) {
    const double ratio = double(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(MeterLayers::build({270, 88}, 5, ratio));
}
BENCHMARK(BM_MeterLayersBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The panel-sized faceplates from their cache versus drawn afresh.
void BM_PanelPlatesCached(benchmark::State& state) {
    const double ratio = double(state.range(0));
    const QImage top =
        BrushedMetal{Palette::champagneTop(), Palette::champagneBottom(), 7, 1.0}.render({360, 160}, ratio);
    const QImage deck =
        BrushedMetal{Palette::charcoalTop(), Palette::charcoalBottom(), 11, 0.55}.render({360, 80}, ratio);
    QImage panel(QSize(360, 240) * ratio, QImage::Format_ARGB32_Premultiplied);
    panel.setDevicePixelRatio(ratio);
    for (auto _ : state) {
        QPainter p(&panel);
        p.drawImage(QPointF(0, 0), top);
        p.drawImage(QPointF(0, 160), deck);
    }
}
BENCHMARK(BM_PanelPlatesCached)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_PanelPlatesRender(benchmark::State& state) {
    const double ratio = double(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            BrushedMetal{Palette::champagneTop(), Palette::champagneBottom(), 7, 1.0}.render({360, 160},
                                                                                             ratio));
        benchmark::DoNotOptimize(
            BrushedMetal{Palette::charcoalTop(), Palette::charcoalBottom(), 11, 0.55}.render({360, 80},
                                                                                             ratio));
    }
}
BENCHMARK(BM_PanelPlatesRender)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
