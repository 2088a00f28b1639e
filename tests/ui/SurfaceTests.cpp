#include "ui/hardware/BrushedMetal.h"
#include "ui/hardware/Palette.h"
#include "ui/hardware/SevenSegmentDisplay.h"
#include "ui/hardware/SplitMix64.h"

#include <gtest/gtest.h>

#include <QPainterPath>

using namespace mavolin;

namespace {

BrushedMetal champagne(std::uint64_t seed, double grain = 1.0) {
    return {Palette::champagneTop(), Palette::champagneBottom(), seed, grain};
}

int subpaths(const QPainterPath& path) {
    int count = 0;
    for (int i = 0; i < path.elementCount(); ++i)
        count += path.elementAt(i).isMoveTo();
    return count;
}

} // namespace

TEST(SplitMix64, MatchesThePublishedSequence) {
    // The reference sequence for seed 1234567 published with the algorithm.
    SplitMix64 reference(1234567);
    for (std::uint64_t expected : {0x599ED017FB08FC85ULL, 0x2C73F08458540FA5ULL, 0x883EBCE5A3F27C77ULL,
                                   0x3FBEF740E9177B3FULL, 0xE3B8346708CB5ECDULL})
        EXPECT_EQ(reference.next(), expected);
    // Seed 7, the champagne plate's, computed with an independent implementation.
    SplitMix64 plate(7);
    for (std::uint64_t expected :
         {7191089600892374487ULL, 309689372594955804ULL, 16616101746815609346ULL, 10753165928301472203ULL})
        EXPECT_EQ(plate.next(), expected);
}

TEST(SplitMix64, ClosedRangeStaysInsideAndScalesTheTopBits) {
    SplitMix64 a(7);
    SplitMix64 b(7);
    for (int i = 0; i < 1000; ++i) {
        const double v = a.closedRange(-60.0, 300.0);
        ASSERT_GE(v, -60.0);
        ASSERT_LE(v, 300.0);
        // r is the high half of next() × (2^53 + 1), drawn again while the low half
        // falls in the biased zone below 2^53 - 2047.
        unsigned __int128 product = 0;
        do
            product = static_cast<unsigned __int128>(b.next()) * ((1ULL << 53) + 1);
        while (static_cast<std::uint64_t>(product) < (1ULL << 53) - 2047);
        const double r = double(static_cast<std::uint64_t>(product >> 64));
        ASSERT_EQ(v, (r * 0x1p-53) * 360.0 - 60.0);
    }
}

TEST(BrushedMetal, SameSeedAndSizeGiveTheSamePlate) {
    const QImage first = champagne(7).render({360, 160}, 2);
    EXPECT_EQ(first, champagne(7).render({360, 160}, 2));
    EXPECT_NE(first, champagne(11).render({360, 160}, 2));
    EXPECT_EQ(first.size(), QSize(720, 320));
}

TEST(BrushedMetal, PlatesWithoutGrainLinesIgnoreTheSeed) {
    // Below a quarter point high there are no lines (4 × H truncates to 0), so the
    // seed cannot show; with grain 0 neither grain nor sheen show.
    EXPECT_EQ(champagne(7).render({300, 0.2}, 4), champagne(11).render({300, 0.2}, 4));
    EXPECT_EQ(champagne(7, 0.0).render({300, 50}, 1), champagne(11, 0.0).render({300, 50}, 1));
    EXPECT_NE(champagne(7).render({300, 0.5}, 4), champagne(11).render({300, 0.5}, 4));
    // Too narrow for a line of at least 20 points: plain gradient and sheen.
    EXPECT_EQ(champagne(7).render({20, 50}, 1), champagne(11).render({20, 50}, 1));
}

TEST(SevenSegment, TotalWidthCountsCellsGapsAndSlant) {
    EXPECT_NEAR(SevenSegmentDisplay::totalWidth("00:00:00", {13, 24}), 116.6, 1e-9);
    EXPECT_NEAR(SevenSegmentDisplay::totalWidth("8", {13, 24}), 13 + 2.4, 1e-9);
    EXPECT_NEAR(SevenSegmentDisplay::totalWidth("A:", {10, 20}), 10 + 3.5 + 4.5 + 2.0, 1e-9);
}

TEST(SevenSegment, LightsTheSegmentsOfEachCharacter) {
    const struct {
        const char* text;
        int lit;
        int unlit;
    } cases[] = {
        {"8", 7, 0}, {"1", 2, 5}, {"7", 3, 4}, {"0", 6, 1},
        {"A", 0, 7}, {" ", 0, 7}, {":", 2, 0}, {"1:8", 11, 5},
    };
    for (const auto& c : cases) {
        SevenSegmentDisplay display{c.text, {13, 24}, Palette::amber(), 1.0};
        const auto paths = display.paths();
        EXPECT_EQ(subpaths(paths.lit), c.lit) << c.text;
        EXPECT_EQ(subpaths(paths.unlit), c.unlit) << c.text;
    }
    // Segment b of an "1" is the upper right one, slanted right by a tenth of the height.
    SevenSegmentDisplay one{"1", {13, 24}, Palette::amber(), 1.0};
    const QRectF b = one.paths().lit.boundingRect();
    EXPECT_NEAR(b.right(), 13 + 0.1 * (24 - 0.25 * 2.6 - 2.6), 1e-9);
    EXPECT_NEAR(b.bottom(), 24 - 1.3 - 0.25 * 2.6, 1e-9);
}
