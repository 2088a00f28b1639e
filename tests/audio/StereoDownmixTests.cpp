#include "audio/StereoDownmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace mavolin {
namespace {

float sum(const std::vector<float>& row) {
    float total = 0;
    for (float v : row)
        total += std::fabs(v);
    return total;
}

TEST(StereoDownmixTest, FivePointOneFoldsLikeSwresampleAndCannotClip) {
    // The server's 5.1 order.
    std::optional<StereoDownmix> mix = StereoDownmix::forPositions({"FL", "FR", "FC", "LFE", "RL", "RR"});
    ASSERT_TRUE(mix);
    // Standard matrix: L = FL + FC/sqrt2 + RL/sqrt2, normalised by its sum 1 + sqrt2.
    const float front = float(1.0 / (1.0 + M_SQRT2));
    const float side = float(M_SQRT1_2 / (1.0 + M_SQRT2));
    const std::vector<float> left = {front, 0, side, 0, side, 0};
    const std::vector<float> right = {0, front, side, 0, 0, side};
    for (size_t c = 0; c < 6; ++c) {
        EXPECT_NEAR(mix->left[c], left[c], 1e-6) << c;
        EXPECT_NEAR(mix->right[c], right[c], 1e-6) << c;
    }
}

TEST(StereoDownmixTest, ChannelOrderAndLayoutsFollowThePositions) {
    // The same layout in another order gives the same coefficients per position.
    std::optional<StereoDownmix> shuffled =
        StereoDownmix::forPositions({"RR", "LFE", "FL", "FC", "RL", "FR"});
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->left[1], 0.0f);              // LFE
    EXPECT_GT(shuffled->left[2], shuffled->left[3]); // FL above FC
    EXPECT_EQ(shuffled->left[0], 0.0f);              // RR is right only
    EXPECT_EQ(shuffled->right[2], 0.0f);             // FL is left only

    struct Case {
        const char* what;
        std::vector<std::string> positions;
    };
    const Case cases[] = {
        {"7.1", {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}},
        {"quad", {"FL", "FR", "RL", "RR"}},
        {"3.0", {"FL", "FR", "FC"}},
        {"unpositioned six: the default 5.1", {"AUX0", "AUX1", "AUX2", "AUX3", "AUX4", "AUX5"}},
        {"a repeated position", {"FL", "FL", "FR", "FR"}},
    };
    for (const Case& c : cases) {
        std::optional<StereoDownmix> mix = StereoDownmix::forPositions(c.positions);
        ASSERT_TRUE(mix) << c.what;
        ASSERT_EQ(mix->left.size(), c.positions.size()) << c.what;
        // Full scale on every channel at once stays within full scale.
        EXPECT_LE(sum(mix->left), 1.0f + 1e-6f) << c.what;
        EXPECT_LE(sum(mix->right), 1.0f + 1e-6f) << c.what;
        EXPECT_GT(mix->left[0], 0.2f) << c.what;
        EXPECT_GT(mix->right[1] + mix->right[2], 0.2f) << c.what;
    }
    EXPECT_FALSE(StereoDownmix::forPositions({"FL", "FR"}));
    EXPECT_FALSE(StereoDownmix::forPositions({}));
}

} // namespace
} // namespace mavolin
