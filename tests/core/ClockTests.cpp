#include "core/Clock.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(Clock, CountsSecondsOfWallTime) {
    const double a = mavolin::nowSeconds();
    const auto wall = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(a, wall, 2.0);
    EXPECT_LE(a, mavolin::nowSeconds());
}
