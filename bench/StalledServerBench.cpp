// How long the window's thread takes to answer while the sound server does
// not: the application shell (settings, catalog, recorder, window) runs on the
// real server, the server's process is stopped (SIGSTOP), and meanwhile the
// user refreshes the sources, opens the source menu, switches VoIP, picks a
// device and presses RECORD. A probe thread posts one event at a time to the
// main thread and notes how long it waited to run.
//
//   bench/stalled-server.sh BUILD_DIR [BENCHMARK OPTIONS...]   (starts the server and a test source)
//   bench_stalled_server --app ID --mic UID --server-pid PID [benchmark options]
//
// The first case runs the same steps on a server that answers, for comparison.
#include "app/AppDelegate.h"
#include "bench/RecorderBench.h"
#include "control/AudioRecorderManager.h"
#include "control/Permissions.h"
#include "control/RecorderSettings.h"
#include "core/Allocator.h"
#include "core/Clock.h"
#include "sources/SourceCatalog.h"
#include "ui/ContentView.h"

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace mavolin;
using namespace mavolin::bench;

namespace {

std::string applicationID;
std::string microphoneUID;
pid_t serverPid = 0;

// Posts one event at a time to the main thread, every 5 ms, and notes how
// long each waited before it ran.
class Prober {
public:
    struct Sample {
        double postedAt;
        double waited;
    };

    Prober() : thread_([this] { run(); }) {}
    ~Prober() {
        stop_ = true;
        thread_.join();
    }

    std::vector<Sample> samples() {
        std::lock_guard lock(data_->mutex);
        return data_->samples;
    }

private:
    void run() {
        while (!stop_) {
            auto ran = std::make_shared<std::atomic<bool>>(false);
            const double posted = nowSeconds();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [data = data_, ran, posted] {
                    const double waited = nowSeconds() - posted;
                    {
                        std::lock_guard lock(data->mutex);
                        data->samples.push_back({posted, waited});
                    }
                    *ran = true;
                },
                Qt::QueuedConnection);
            while (!*ran && !stop_)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Shared with a probe that may still be queued when the prober goes.
    struct Data {
        std::mutex mutex;
        std::vector<Sample> samples;
    };
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The shell as main() makes it, with its settings in a scratch folder and no
// alerts (an alert's own event loop would still answer the probe).
struct Shell {
    QTemporaryDir dir;
    std::unique_ptr<AppDelegate> delegate;

    Shell() {
        AppDelegate::Environment env;
        env.settingsFile = dir.filePath("settings.ini");
        env.formerSettingsFile = dir.filePath("former.ini");
        env.recorder.permissions = std::make_shared<SystemPermissionGate>(nullptr);
        env.recorder.revealFile = [](const QString&) {};
        env.terminate = [] {};
        delegate = std::make_unique<AppDelegate>(std::move(env));
        delegate->settings().setOutputFolder(dir.filePath("out"));
    }

    RecorderSettings& settings() { return delegate->settings(); }
    AudioRecorderManager& recorder() { return delegate->recorder(); }
    ContentView* panel() { return delegate->window()->findChild<ContentView*>(); }

    static void closeMenus() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
                menu->close();
    }

    // Back to the application's monitor, no take, no VoIP.
    bool reset() {
        // A take still starting (the server was stopped under it) is seen to its start first.
        using State = AudioRecorderManager::State;
        runUntil(
            [&] { return recorder().state() != State::starting && recorder().state() != State::stopping; },
            20);
        if (recorder().hasActiveTake())
            recorder().stop();
        if (!runUntil([&] { return recorder().state() == State::idle; }, 20))
            return false;
        settings().setVoipEnabled(false);
        const QString app = QStringLiteral("app:") + QString::fromStdString(applicationID);
        if (!waitUntilListed(delegate->catalog(), app, 10))
            return false;
        settings().setSelectedSourceID(app);
        return runUntil([&] { return recorder().isMonitoring(); }, 10);
    }
};

// One user step and the worst wait of the events posted while it ran.
struct Step {
    const char* name;
    std::function<void(Shell&)> run;
};

std::vector<Step> steps() {
    return {
        {"refresh", [](Shell& s) { s.delegate->refreshSources(); }},
        {"menu", [](Shell& s) { s.panel()->showSourceMenu(); }},
        {"voip", [](Shell& s) { s.settings().setVoipEnabled(true); }},
        {"device",
         [](Shell& s) {
             s.settings().setSelectedSourceID(QStringLiteral("dev:") + QString::fromStdString(microphoneUID));
         }},
        {"record", [](Shell& s) { s.delegate->recordOrResume(); }},
    };
}

// Each step gets this long before the next one starts.
constexpr double kStepSeconds = 1.5;

void BM_MainThreadRoundTrip(benchmark::State& state) {
    const bool stalled = state.range(0) != 0;
    Shell& shell = shared<Shell>();
    for (auto _ : state) {
        if (!shell.reset()) {
            state.SkipWithError("the application's monitor did not start");
            return;
        }
        std::vector<double> stepStarts;
        std::vector<Prober::Sample> samples;
        {
            Prober prober;
            runFor(0.5);
            if (stalled && ::kill(serverPid, SIGSTOP) != 0) {
                state.SkipWithError("the server's process could not be stopped");
                return;
            }
            const double began = nowSeconds();
            for (const Step& step : steps()) {
                stepStarts.push_back(nowSeconds());
                step.run(shell);
                runFor(kStepSeconds);
                Shell::closeMenus();
            }
            state.SetIterationTime(nowSeconds() - began);
            if (stalled)
                ::kill(serverPid, SIGCONT);
            samples = prober.samples();
        }
        // Only the events posted from the first step on count.
        std::vector<double> waits;
        std::vector<double> stepWorst(stepStarts.size(), 0.0);
        for (const Prober::Sample& sample : samples) {
            if (sample.postedAt < stepStarts.front())
                continue;
            waits.push_back(sample.waited);
            const auto step = std::upper_bound(stepStarts.begin(), stepStarts.end(), sample.postedAt) -
                              stepStarts.begin() - 1;
            stepWorst[size_t(step)] = std::max(stepWorst[size_t(step)], sample.waited);
        }
        std::sort(waits.begin(), waits.end());
        if (waits.empty()) {
            state.SkipWithError("no probe ran");
            return;
        }
        state.counters["events"] = double(waits.size());
        state.counters["median_ms"] = waits[waits.size() / 2] * 1e3;
        state.counters["p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)] * 1e3;
        state.counters["worst_ms"] = waits.back() * 1e3;
        const std::vector<Step> names = steps();
        for (size_t i = 0; i < names.size(); ++i)
            state.counters[std::string(names[i].name) + "_worst_ms"] = stepWorst[i] * 1e3;
        state.SetLabel(stalled ? "server stopped" : "server running");
    }
    // The take that RECORD started (once the server answers again) ends here.
    if (!shell.reset())
        std::fprintf(stderr,
                     "the recorder did not come back after the server did (state %d, monitoring %d, %s)\n",
                     int(shell.recorder().state()), int(shell.recorder().isMonitoring()),
                     shell.recorder().errorMessage().value_or(QString()).toLocal8Bit().constData());
}

BENCHMARK(BM_MainThreadRoundTrip)
    ->ArgName("stalled")
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    keepFreedMemoryForReuse(); // as the program does
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::string pidText;
    std::vector<char*> rest = takeOptions(
        argc, argv, {{"--app", &applicationID}, {"--mic", &microphoneUID}, {"--server-pid", &pidText}});
    serverPid = pid_t(std::atoi(pidText.c_str()));
    if (applicationID.empty() || microphoneUID.empty() || serverPid <= 0) {
        std::fprintf(stderr, "usage: %s --app ID --mic UID --server-pid PID [benchmark options]\n", argv[0]);
        return 2;
    }
    runBenchmarks(std::move(rest));
    ::kill(serverPid, SIGCONT); // whatever happened above, the server runs on
    // The shell goes before the application object it lives in.
    if (auto& shell = sharedSlot<Shell>()) {
        shutDown(shell->recorder(), 20);
        shell.reset();
    }
    return 0;
}
