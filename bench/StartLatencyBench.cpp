// How long the user waits for audio: RECORD pressed until the first captured
// block reaches the file writer, and a monitor request until the meter gets
// its first block, through the real recorder on the running sound server.
//
//   bench/start-latency.sh BUILD_DIR [STARTS]    (starts the server and the test sources)
//   bench_start_latency --app ID [--starts N] [--benchmark_filter=...]
//
// Every session is given a meter of its own whose clock notes the moment it
// is first read: the mixer reads it when it feeds the first block, right
// before it hands that block to the writer. Nothing else reads these meters.
#include "audio/LevelMeter.h"
#include "bench/RecorderBench.h"
#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "control/RecordingSession.h"
#include "core/Allocator.h"
#include "core/Clock.h"
#include "sources/SourceCatalog.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace mavolin;
using namespace mavolin::bench;

namespace {

std::string applicationID;
int starts = 20;

// A person presses well after the step before (the monitor's start, the
// previous take's end), and at any moment of the server's cycle. Made right
// after that step, a request would meet the session manager still busy with
// it, and it would fall at the same point of the cycle every time (the step
// ended in step with it), so every start would wait the same part of a cycle
// (up to 21 ms at 1024 frames) for its first block. So: 0.1 s, plus up to one
// cycle and a bit drawn from a fixed sequence.
void pauseLikeAPerson() {
    static std::mt19937 draws(20261217);
    std::uniform_real_distribution<double> pause(0.1, 0.125);
    runFor(pause(draws));
}

// The first time a session's meter was fed, or negative before.
struct FirstFeed {
    std::atomic<double> at{-1.0};
};

// The recorder as the window holds it, on the private server, with sessions
// whose first block is noted.
struct Recorder {
    QTemporaryDir dir;
    RecorderSettings settings{dir.filePath("settings.ini"), dir.filePath("former.ini")};
    SourceCatalog catalog;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<FirstFeed>> made; // one per session, in order
    std::unique_ptr<AudioRecorderManager> manager;

    Recorder() {
        settings.setOutputFolder(dir.filePath("out"));
        AudioRecorderManager::Environment env;
        env.revealFile = [](const QString&) {};
        env.makeSession = [this, real = captureSessionFactory()](std::shared_ptr<LevelMeter>) {
            auto feed = std::make_shared<FirstFeed>();
            {
                std::lock_guard lock(madeMutex);
                made.push_back(feed);
            }
            auto meter = std::make_shared<LevelMeter>([feed] {
                const double now = nowSeconds();
                double unset = -1.0;
                feed->at.compare_exchange_strong(unset, now);
                return now;
            });
            return real(meter);
        };
        manager = std::make_unique<AudioRecorderManager>(env);
        manager->setSettings(&settings);
        manager->setCatalog(&catalog);
    }

    std::size_t sessionsMade() {
        std::lock_guard lock(madeMutex);
        return made.size();
    }
    std::shared_ptr<FirstFeed> session(std::size_t index) {
        std::lock_guard lock(madeMutex);
        return index < made.size() ? made[index] : nullptr;
    }
    // Seconds from `from` until the first session made after `index` was fed.
    std::optional<double> firstFeedAfter(std::size_t index, double from, double timeout) {
        std::shared_ptr<FirstFeed> feed;
        if (!runUntil(
                [&] {
                    feed = session(index);
                    return feed && feed->at.load() >= 0;
                },
                timeout))
            return std::nullopt;
        return feed->at.load() - from;
    }

    bool select(const std::optional<QString>& source, bool voip) {
        if (source && !waitUntilListed(catalog, *source, 10))
            return false;
        settings.setVoipEnabled(voip);
        settings.setSelectedSourceID(source);
        return true;
    }
};

QString sourceFor(int kind) {
    if (kind == 1)
        return QStringLiteral("dev:test.mic");
    return QStringLiteral("app:") + QString::fromStdString(applicationID);
}

const char* labelFor(int kind) {
    return kind == 0 ? "application" : kind == 1 ? "microphone" : "voip";
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(benchmark::State& state, std::vector<double> latencies, int kind) {
    std::sort(latencies.begin(), latencies.end());
    state.SetLabel(labelFor(kind));
    if (latencies.empty())
        return;
    state.counters["starts"] = static_cast<double>(latencies.size());
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
    state.counters["worst_ms"] = latencies.back() * 1e3;
    state.counters["best_ms"] = latencies.front() * 1e3;
}

// RECORD pressed while the monitor of the same source runs, as in the window.
void BM_RecordStart(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Recorder& r = shared<Recorder>();
    std::vector<double> latencies;
    for (auto _ : state) {
        if (!r.select(sourceFor(kind), kind == 2)) {
            state.SkipWithError("the source is not in the catalog");
            return;
        }
        for (int i = 0; i < starts; ++i) {
            r.manager->updateMonitoring();
            if (!runUntil([&] { return r.manager->isMonitoring(); }, 10)) {
                state.SkipWithError("the monitor did not start");
                return;
            }
            const std::size_t before = r.sessionsMade();
            pauseLikeAPerson();
            const double pressed = nowSeconds();
            r.manager->start(r.settings, r.catalog);
            const auto latency = r.firstFeedAfter(before, pressed, 10);
            if (!latency || !runUntil([&] { return r.manager->hasActiveTake(); }, 10)) {
                const std::string why = r.manager->errorMessage()
                                            .value_or(QStringLiteral("no audio reached the take"))
                                            .toStdString();
                state.SkipWithError(why.c_str());
                return;
            }
            latencies.push_back(*latency);
            r.manager->stop();
            runUntil([&] { return r.manager->state() == AudioRecorderManager::State::idle; }, 10);
            if (const auto& file = r.manager->lastRecordingPath())
                QFile::remove(*file);
        }
        state.SetIterationTime(median(latencies)); // the Time column shows the median
    }
    report(state, latencies, kind);
}

// The source selected while nothing monitors: the window's first meter reading.
void BM_MonitorStart(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Recorder& r = shared<Recorder>();
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int i = 0; i < starts; ++i) {
            r.select(std::nullopt, false);
            r.manager->updateMonitoring();
            if (!runUntil([&] { return !r.manager->isMonitoring(); }, 10)) {
                state.SkipWithError("the monitor did not stop");
                return;
            }
            const std::size_t before = r.sessionsMade();
            pauseLikeAPerson();
            const double requested = nowSeconds();
            if (!r.select(sourceFor(kind), kind == 2)) {
                state.SkipWithError("the source is not in the catalog");
                return;
            }
            r.manager->updateMonitoring();
            const auto latency = r.firstFeedAfter(before, requested, 10);
            if (!latency) {
                state.SkipWithError("the monitor fed no block");
                return;
            }
            latencies.push_back(*latency);
        }
        state.SetIterationTime(median(latencies)); // the Time column shows the median
    }
    report(state, latencies, kind);
}

// 0 application, 1 microphone, 2 voip.
BENCHMARK(BM_RecordStart)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorStart)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    keepFreedMemoryForReuse(); // as the program does
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::string startsText;
    std::vector<char*> rest = takeOptions(argc, argv, {{"--app", &applicationID}, {"--starts", &startsText}});
    if (!startsText.empty())
        starts = std::max(1, std::atoi(startsText.c_str()));
    if (applicationID.empty()) {
        std::fprintf(stderr, "usage: %s --app ID [--starts N] [benchmark options]\n", argv[0]);
        return 2;
    }
    runBenchmarks(std::move(rest));
    // The recorder goes before the application object it lives in.
    if (auto& recorder = sharedSlot<Recorder>()) {
        shutDown(*recorder->manager, 10);
        recorder.reset();
    }
    return 0;
}
