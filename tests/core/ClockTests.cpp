#include "core/Clock.h"
#include "core/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <ctime>
#include <limits>

TEST(Clock, WallClockCountsSecondsOfTheDateAndTheMonotonicClockNeverGoesBack) {
    const double wall = mavolin::wallClockSeconds();
    EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 2.0);
    double previous = mavolin::nowSeconds();
    for (int i = 0; i < 1000; ++i) {
        const double now = mavolin::nowSeconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(NumberText, WritesAPointAndTheDecimalsAsTheCLocaleDoes) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {12.3456, 3, "12.346"},
        {0.0, 3, "0.000"},
        {0.17, 2, "0.17"},
        {-1.5, 2, "-1.50"},
        {99.5, 0, "100"},
        {-160.0, 1, "-160.0"},
        {1e6 + 0.25, 2, "1000000.25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mavolin::fixedText(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(mavolin::fixedText(std::numeric_limits<double>::quiet_NaN(), 1), "nan");
}
