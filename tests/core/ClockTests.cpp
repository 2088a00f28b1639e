/*
 * Checks the two clocks against the C library and against themselves, and the number texts in both
 * directions, mostly as tables of cases run through a loop. The reading test puts a comma locale
 * in place halfway through, so its integer cases run before the switch and its decimal cases under
 * it.
 */
#include "core/Clock.h"
#include "core/NumberText.h"
#include "tests/support/CommaLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

TEST(Clock, WallClockCountsSecondsOfTheDateAndTheMonotonicClockNeverGoesBack) {
    const double wall = mavolin::wallClockSeconds();
    // time() drops the fraction of the second, so two agreeing clocks can already differ by almost
    // 1; the rest of the 2.0 allows for a pause between the calls.
    EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 2.0);
    double previous = mavolin::nowSeconds();
    for (int i = 0; i < 1000; ++i) {
        const double now = mavolin::nowSeconds();
        // Equal readings pass, as two calls may fall within one tick.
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
    // Trailing zeros stay, and rounding may lengthen the whole part: 99.5 with no decimals gives
    // "100".
    for (const auto& c : cases)
        EXPECT_EQ(mavolin::fixedText(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(mavolin::fixedText(std::numeric_limits<double>::quiet_NaN(), 1), "nan");
}

TEST(NumberText, ReadsOnlyANumberThatIsTheWholeTextAndFitsItsType) {
    using mavolin::wholeNumber;
    const std::pair<const char*, std::optional<std::uint32_t>> unsignedCases[] = {
        {"0", 0u},          {"48000", 48000u}, {"4294967295", 4294967295u},
        {"4294967296", {}}, {"-1", {}},        {"+1", {}},
        {"", {}},           {" 2", {}},        {"2 ", {}},
        {"2ch", {}},        {"0x10", {}},      {"1.0", {}},
    };
    for (const auto& [text, expected] : unsignedCases)
        EXPECT_EQ(wholeNumber<std::uint32_t>(text), expected) << '"' << text << '"';
    // The lowest 32-bit value still fits; one above the highest, 2147483647, is refused rather
    // than wrapped.
    EXPECT_EQ(wholeNumber<std::int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(wholeNumber<std::int32_t>("2147483648"), std::nullopt);

    // Decimals read with a '.' whatever the process locale; only finite values count.
    mavolin::testsupport::ScopedCommaLocale comma;
    ASSERT_TRUE(comma.active());
    EXPECT_EQ(wholeNumber<double>("0.5"), 0.5);
    EXPECT_EQ(wholeNumber<double>("-1e1"), -10.0);
    EXPECT_EQ(wholeNumber<double>("0,5"), std::nullopt);
    // Beyond a double's range of about 1.8e308, so the answer is nothing, not infinity.
    EXPECT_EQ(wholeNumber<double>("1e999"), std::nullopt);
    EXPECT_EQ(wholeNumber<double>("inf"), std::nullopt);
    EXPECT_EQ(wholeNumber<double>("nan"), std::nullopt);
}
