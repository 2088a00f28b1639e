#include "capture/testing/FakeAudioServer.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "sources/SourceCatalog.h"
#include "ui/AppIconView.h"
#include "ui/ContentView.h"
#include "ui/hardware/ButtonStyles.h"
#include "ui/hardware/Indicators.h"
#include "ui/hardware/Palette.h"
#include "ui/meter/VUMeterView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace mavolin;
using State = AudioRecorderManager::State;

// Qt blends tall images in slices on its own thread pool, so every CPU figure
// here is the whole process's.

namespace {

QImage surface(QSize size, double ratio) {
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// The whole main panel over the real models; only the sound server is a fake
// (an empty graph), so nothing is captured. With a fixed clock the frame
// benchmarks step time themselves; with the system clock the window's own
// clocks run as they would on screen.
class Panel {
public:
    explicit Panel(bool systemTime) : systemTime_(systemTime) {
        qputenv("HOME", dir_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
        settings_ =
            std::make_unique<RecorderSettings>(dir_.filePath("settings.ini"), dir_.filePath("former.ini"));
        settings_->setOutputFolder(dir_.filePath("out"));
        SourceCatalog::Environment catalogEnv;
        catalogEnv.server = &server_;
        catalogEnv.desktopDataDirs = std::vector<std::string>{dir_.filePath("none").toStdString()};
        catalogEnv.processScanSeconds = 0;
        catalog_ = std::make_unique<SourceCatalog>(catalogEnv);
        AudioRecorderManager::Environment env;
        env.clock = clock();
        env.server = &server_;
        env.revealFile = [](const QString&) {};
        recorder_ = std::make_unique<AudioRecorderManager>(env);
        recorder_->setSettings(settings_.get());
        recorder_->setCatalog(catalog_.get());
        view_ = std::make_unique<ContentView>(*settings_, *catalog_, *recorder_, status_, nullptr, clock());
    }

    Clock clock() {
        return [this] { return systemTime_ ? systemClock()() : now; };
    }

    // The look of a take in progress, as the snapshot tool sets it up, but with
    // a live needle unless one is given.
    void setState(State state, std::optional<double> needle = std::nullopt) {
        RecorderStatus::Values look = status_.values();
        look.state = state;
        if (state != State::idle) {
            look.elapsed = 258;
            look.lastRecordingPath = QStringLiteral("/tmp/x.m4a");
        }
        look.debugNeedlePosition = needle;
        status_.pose(look);
        view_->settle();
    }

    ContentView& view() { return *view_; }
    LevelMeter& meter() { return *recorder_->meter(); }

    double now = 1000.0;

private:
    bool systemTime_;
    QTemporaryDir dir_;
    testing::FakeAudioServer server_;
    std::unique_ptr<RecorderSettings> settings_;
    std::unique_ptr<SourceCatalog> catalog_;
    std::unique_ptr<AudioRecorderManager> recorder_;
    PosedRecorderStatus status_;
    std::unique_ptr<ContentView> view_;
};

// Counts the paint events of one window's widgets, by class.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }

    int total = 0;
    std::map<std::string, int> byClass;

    void reset() {
        total = 0;
        byClass.clear();
    }
    void report(benchmark::State& state, double perSeconds) const {
        state.counters["paints"] = total / perSeconds;
        for (const auto& [name, count] : byClass)
            state.counters[name] = count / perSeconds;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_) {
            ++total;
            ++byClass[watched->metaObject()->className()];
        }
        return false;
    }

private:
    QWidget* window_;
};

void runEventLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// One tick of the record key's ring clock: the key repainted whole.
void BM_RecordKeyRingFrame(benchmark::State& state) {
    const double ratio = double(state.range(0));
    double now = 1000.0;
    RecordButton key(60, nullptr, [&] { return now; });
    key.setPhase(TakePhase::recording);
    key.settle();
    QImage image = surface(key.size(), ratio);
    for (auto _ : state) {
        now += 1.0 / 30;
        key.render(&image);
    }
}
BENCHMARK(BM_RecordKeyRingFrame)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The VoIP switch with its lamp lit, repainted whole (a fade or an expose).
void BM_SwitchLitRepaint(benchmark::State& state) {
    const double ratio = double(state.range(0));
    HardwareSwitch sw;
    sw.setActive(true);
    sw.setOn(true);
    sw.settle();
    QImage image = surface(sw.size(), ratio);
    for (auto _ : state)
        sw.render(&image);
}
BENCHMARK(BM_SwitchLitRepaint)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The whole panel exposed (window shown, uncovered), idle or recording.
void BM_PanelFullRepaint(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    const double ratio = double(state.range(1));
    Panel panel(false);
    panel.setState(recording ? State::recording : State::idle, 0.66);
    QImage image = surface(panel.view().size(), ratio);
    panel.view().render(&image); // every part builds its caches once
    for (auto _ : state)
        panel.view().render(&image);
}
BENCHMARK(BM_PanelFullRepaint)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"recording", "ratio"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// One 30 Hz frame of a recording panel in a shown window (the screen's ratio
// is 2): the ring clock's tick and a needle frame, repainted through the
// window's backing store, so every part under the dirty region paints.
void BM_PanelRecordingFrame(benchmark::State& state) {
    Panel panel(false);
    panel.view().show();
    panel.setState(State::recording);
    QApplication::processEvents();
    PaintCounter counter(&panel.view());
    auto* meterView = panel.view().meterView();
    auto* key = panel.view().recordButton();
    int frame = 0;
    for (auto _ : state) {
        panel.now += 1.0 / 30;
        panel.meter().feed((frame++ / 15) % 2 ? 0.5f : 0.0005f, 1600, 48000.0);
        meterView->advanceFrame();
        key->update();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    }
    state.counters["ratio"] = panel.view().devicePixelRatioF();
    state.counters["paints/frame"] = double(counter.total) / double(state.iterations());
}
BENCHMARK(BM_PanelRecordingFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Paint events per second of a shown panel left alone on the system clock:
// idle (after the meter's quiet time), recording and paused, with a silent meter.
void BM_PanelRepaintsPerSecond(benchmark::State& state) {
    const State look[] = {State::idle, State::recording, State::paused};
    constexpr double seconds = 5.0;
    Panel panel(true);
    panel.view().show();
    panel.setState(look[state.range(0)]);
    runEventLoop(VUMeterView::quietSeconds + 0.5);
    PaintCounter counter(&panel.view());
    for (auto _ : state) {
        counter.reset();
        runEventLoop(seconds);
    }
    counter.report(state, seconds);
}
BENCHMARK(BM_PanelRepaintsPerSecond)
    ->DenseRange(0, 2)
    ->ArgName("idle0_recording1_paused2")
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Writes the panel's looks at fixed clock times at the snapshot's ratio (3),
// plus the lit switch and the icon, for comparing two builds pixel by pixel.
void writeImages(const QString& folder) {
    QDir().mkpath(folder);
    const auto save = [&](const QImage& image, const QString& name) {
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        std::printf("%s %s\n", image.save(path) ? "wrote" : "failed", path.toLocal8Bit().constData());
    };
    struct Look {
        const char* name;
        State state;
        double t;
    };
    const Look looks[] = {
        {"idle", State::idle, 1000.0},
        {"recording-a", State::recording, 1000.0},
        {"recording-b", State::recording, 1000.4},
        {"paused-lit", State::paused, 1000.25},
        {"paused-dark", State::paused, 1000.75},
    };
    for (const Look& look : looks) {
        Panel panel(false);
        panel.now = look.t;
        panel.setState(look.state, look.state == State::idle ? -0.045 : 0.66);
        QImage image = surface(panel.view().size(), 3.0);
        panel.view().render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        save(image, QString::fromLatin1(look.name));
    }
    HardwareSwitch sw;
    sw.setActive(true);
    sw.setOn(true);
    sw.settle();
    QImage lit = surface(sw.size(), 3.0);
    sw.render(&lit);
    save(lit, QStringLiteral("switch-lit"));
    QImage icon = surface({AppIconView::canvas, AppIconView::canvas}, 1.0);
    QPainter p(&icon);
    AppIconView::paintIcon(p);
    p.end();
    save(icon, QStringLiteral("icon"));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Shown windows paint at the ratio of a high-density screen.
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    const QString imagesFlag = QStringLiteral("--write-images=");
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(imagesFlag)) {
            writeImages(arg.mid(imagesFlag.size()));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
