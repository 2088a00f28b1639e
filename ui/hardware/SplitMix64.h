#pragma once

#include <cstdint>

namespace mavolin {

// The grain of a metal plate must look the same on every redraw and every
// machine, so it comes from this small, well-known generator rather than
// from a library engine whose sequence may differ between implementations.
class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}

    constexpr std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A value in the closed range [lo, hi]: an integer r uniform in 0 … 2^53
    // (multiply-and-reject over 2^53 + 1 outcomes), then scaled. r = 2^53 gives hi exactly.
    double closedRange(double lo, double hi) {
        constexpr std::uint64_t outcomes = (1ULL << 53) + 1;
        // 2^64 mod (2^53 + 1): products whose low half falls below this would bias the result.
        constexpr std::uint64_t rejectBelow = (1ULL << 53) - 2047;
        std::uint64_t r = 0;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next()) * outcomes;
            if (static_cast<std::uint64_t>(product) < rejectBelow)
                continue;
            r = static_cast<std::uint64_t>(product >> 64);
            break;
        }
        if (r == (1ULL << 53))
            return hi;
        return (static_cast<double>(r) * 0x1p-53) * (hi - lo) + lo;
    }

private:
    std::uint64_t state_;
};

} // namespace mavolin
