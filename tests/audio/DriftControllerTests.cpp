#include "audio/DriftController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using namespace mavolin;

namespace {

// Two devices in blocks, drained every 20 ms as the capture session drains
// them: the application's exact 48 kHz in blocks of 480, the microphone's
// 48 kHz × (1 + drift) in blocks of 1024, stretched by the controller's
// correction. Each drain gives the controller the skew the mixer sees.
struct DriftRun {
    std::vector<double> corrections; // after each drain
    std::vector<double> skews;       // frames, at each drain
    double held = 0;                 // the level the controller holds at the end
};

constexpr double kTick = 0.02;

DriftRun simulate(double seconds, const std::function<double(double)>& driftAt, double jumpAt = -1) {
    DriftController controller;
    DriftRun run;
    double micMade = 0, micOut = 0, appOut = 0, jump = 0;
    const auto ticks = static_cast<long>(seconds / kTick);
    for (long tick = 1; tick <= ticks; ++tick) {
        const double now = static_cast<double>(tick) * kTick;
        micMade += 48000.0 * (1 + driftAt(now)) * kTick;
        while (micMade >= 1024) { // whole blocks only, each stretched on its way
            micMade -= 1024;
            micOut += 1024 * (1 + controller.correction());
        }
        const double appBefore = appOut;
        appOut = std::floor((now - 0.0037) * 48000 / 480) * 480;
        if (jumpAt > 0 && now >= jumpAt && jump == 0)
            jump = 14400; // the application padded by 0.3 s: a gap, not a clock
        const double skew = micOut - appOut - jump;
        controller.update(skew, appOut - appBefore);
        run.corrections.push_back(controller.correction());
        run.skews.push_back(skew);
    }
    run.held = controller.heldSkew();
    return run;
}

// The mean of the skews in [from, to) seconds, in milliseconds.
double levelMs(const DriftRun& run, double from, double to) {
    const auto begin = static_cast<std::size_t>(from / kTick), end = static_cast<std::size_t>(to / kTick);
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += run.skews[i];
    return sum / static_cast<double>(end - begin) / 48.0;
}

} // namespace

// The loop finds the clocks' difference, holds the skew near its level at
// the start (the blocks saw it by about ±10 ms around that), and never
// moves the stretch faster than its slew.
TEST(DriftController, ConvergesOnTheClockDifferenceAndStaysSmooth) {
    struct Case {
        const char* name;
        std::function<double(double)> drift;
        double finalDrift;
        double largestMs; // the level's largest excursion from the start's
    } cases[] = {
        {"200 ppm fast", [](double) { return 200e-6; }, 200e-6, 8},
        {"200 ppm slow", [](double) { return -200e-6; }, -200e-6, 8},
        {"50 ppm fast", [](double) { return 50e-6; }, 50e-6, 3},
        {"the same clock", [](double) { return 0.0; }, 0.0, 1},
        {"200 ppm fast, then slow", [](double t) { return t < 600 ? 200e-6 : -200e-6; }, -200e-6, 15},
    };
    const double seconds = 1200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DriftRun run = simulate(seconds, c.drift);
        // Converged: the stretch undoes the difference (1 / (1 + d) - 1 ≈ -d).
        double mean = 0;
        const std::size_t last = run.corrections.size() - static_cast<std::size_t>(120 / kTick);
        for (std::size_t i = last; i < run.corrections.size(); ++i)
            mean += run.corrections[i];
        mean /= static_cast<double>(run.corrections.size() - last);
        EXPECT_NEAR(mean, -c.finalDrift, 10e-6);
        // Held: every two seconds' level stays within a few ms of the start's.
        const double start = levelMs(run, 1, 9);
        double worst = 0;
        for (double t = 10; t + 2 <= seconds; t += 2)
            worst = std::max(worst, std::fabs(levelMs(run, t, t + 2) - start));
        EXPECT_LT(worst, c.largestMs);
        EXPECT_LT(std::fabs(levelMs(run, seconds - 60, seconds) - start), 2.0);
        // Smooth: no step beyond the slew of one drain, never beyond the bound.
        double previous = 0, largestStep = 0;
        for (double correction : run.corrections) {
            largestStep = std::max(largestStep, std::fabs(correction - previous));
            EXPECT_LE(std::fabs(correction), DriftController::maxCorrection);
            previous = correction;
        }
        EXPECT_LE(largestStep, DriftController::maxSlewPerSecond * kTick * 1.5); // 1.5: a drain of 3 blocks
    }
}

// A gap moves the skew at once by far more than blocks do: the loop holds
// the new level and keeps the rate it found, instead of chasing the jump.
TEST(DriftController, AGapIsHeldAsTheNewLevelNotCorrected) {
    const DriftRun run = simulate(
        900, [](double) { return 200e-6; }, 600);
    const std::size_t before = static_cast<std::size_t>(599 / kTick);
    EXPECT_NEAR(run.corrections[before], -200e-6, 10e-6);
    for (std::size_t i = before; i < run.corrections.size(); ++i)
        ASSERT_NEAR(run.corrections[i], -200e-6, 50e-6) << "at " << static_cast<double>(i) * kTick << " s";
    EXPECT_NEAR(run.held / 48.0, levelMs(run, 1, 9) - 300.0, 3.0);
}
