#pragma once

// What the benchmarks that drive the real recorder on the harness's server
// share: an event loop run until something happened, the catalog waited on,
// the recorder shut down, and main()'s command line.
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace mavolin {
class AudioRecorderManager;
class SourceCatalog;
} // namespace mavolin

namespace mavolin::bench {

// Runs the event loop until `done` answers true (true) or `seconds` passed (false).
bool runUntil(const std::function<bool()>& done, double seconds);
// Runs the event loop for `seconds`.
void runFor(double seconds);

// Whether the catalog lists `id` within `seconds`: a refresh the server
// confirms, then the catalog's own change signals, with the event loop running.
bool waitUntilListed(SourceCatalog& catalog, const QString& id, double seconds);

// The recorder's shutdown, waited for (at most `seconds`).
void shutDown(AudioRecorderManager& recorder, double seconds);

// A `--name VALUE` option of the benchmark's own.
struct Option {
    const char* name;
    std::string* value;
};
// Stores the values of `options` and returns the other arguments (the
// program's name first), which are Google Benchmark's.
std::vector<char*> takeOptions(int argc, char** argv, std::initializer_list<Option> options);
// Runs the benchmarks that Google Benchmark's `arguments` select.
void runBenchmarks(std::vector<char*> arguments);

// One T for every case of a run, made on first use; main() resets it before
// the application object it lives in goes.
template <typename T> std::unique_ptr<T>& sharedSlot() {
    static std::unique_ptr<T> one;
    return one;
}
template <typename T> T& shared() {
    std::unique_ptr<T>& one = sharedSlot<T>();
    if (!one)
        one = std::make_unique<T>();
    return *one;
}

} // namespace mavolin::bench
