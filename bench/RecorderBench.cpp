/*
 * Pumps Qt's event loop by hand, so that a benchmark on the main thread can wait for something
 * only that loop can bring about. The waits all end in runUntil(), which polls a condition against
 * a deadline. The command line is split first, so that Google Benchmark gets just the arguments
 * left over.
 */
#include "bench/RecorderBench.h"

#include "control/AudioRecorderManager.h"
#include "core/Clock.h"
#include "sources/SourceCatalog.h"

#include <QCoreApplication>
#include <QThread>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string_view>

namespace mavolin::bench {

bool runUntil(const std::function<bool()>& done, double seconds) {
    const double end = nowSeconds() + seconds;
    while (!done()) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with `seconds` at 0.
        if (nowSeconds() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return true;
}

void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
}

bool waitUntilListed(SourceCatalog& catalog, const QString& id, double seconds) {
    if (catalog.source(id))
        return true;
    bool listed = false;
    QObject watch; // its connections go with it
    const auto look = [&] { listed = catalog.source(id).has_value(); };
    QObject::connect(&catalog, &SourceCatalog::applicationsChanged, &watch, look);
    QObject::connect(&catalog, &SourceCatalog::devicesChanged, &watch, look);
    // Lists what the server has now; what appears later, the catalog reports by itself.
    catalog.refresh();
    return runUntil([&] { return listed; }, seconds);
}

void shutDown(AudioRecorderManager& recorder, double seconds) {
    // Shared with the coroutine, which may finish after the wait has given up and this function
    // has returned. Both values are passed as parameters, not captured, because the lambda object
    // is gone once the call's statement ends.
    auto done = std::make_shared<bool>(false);
    [](AudioRecorderManager& recorder, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await recorder.shutdown();
        *done = true;
    }(recorder, done);
    runUntil([&] { return *done; }, seconds);
}

std::vector<char*> takeOptions(int argc, char** argv, std::initializer_list<Option> options) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto option =
            std::find_if(options.begin(), options.end(), [&](const Option& o) { return arg == o.name; });
        // An option in last place has no value to take, so it stays with the other arguments.
        if (option != options.end() && i + 1 < argc)
            *option->value = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    return rest;
}

void runBenchmarks(std::vector<char*> arguments) {
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

} // namespace mavolin::bench
