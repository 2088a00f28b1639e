#include "audio/LevelMeter.h"

#include <benchmark/benchmark.h>

// feed runs for every mixed block on the capture queue and db on every display
// frame: both must stay a handful of arithmetic operations.
static void BM_LevelMeterFeed(benchmark::State& state) {
    mavolin::LevelMeter meter;
    for (auto _ : state)
        meter.feed(0.25f, 480, 48000.0);
}
BENCHMARK(BM_LevelMeterFeed);

static void BM_LevelMeterRead(benchmark::State& state) {
    mavolin::LevelMeter meter;
    meter.feed(0.25f, 480, 48000.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(meter.db());
}
BENCHMARK(BM_LevelMeterRead);

BENCHMARK_MAIN();
