#pragma once

#include <array>
#include <string_view>

// The meter's scale as numbers only (no toolkit), so that tools without a
// window can trace the needle exactly as the panel shows it.
namespace mavolin::VUScale {

struct Rgb {
    double red, green, blue;
};
inline constexpr Rgb ink{0.17, 0.13, 0.09};
inline constexpr Rgb red{0.74, 0.07, 0.05};

inline constexpr double minAmp = 0.1;                // "-20" on the scale
inline constexpr double maxAmp = 1.4125375446227544; // "+3": 10^(3/20)

// Position of a mark printed in VU (no offset: marks are in VU, readings in dB).
double markPosition(double vu);
// Where the needle is pulled for a meter reading in dB (-12 dB reads 0 VU).
double needlePosition(double db);
// Needle angle from vertical, positive to the right: -50° at 0, +50° at 1.
double angleDegrees(double position);

// The 0 mark: where the red zone starts.
inline const double zeroMark = (1.0 - minAmp) / (maxAmp - minAmp);

struct Mark {
    double vu;
    bool major;
};
// Majors first, then minors; the order the scale is printed in.
inline constexpr std::array<Mark, 18> marks{{
    {-20, true},
    {-10, true},
    {-7, true},
    {-5, true},
    {-3, true},
    {-2, true},
    {-1, true},
    {0, true},
    {1, true},
    {2, true},
    {3, true},
    {-15, false},
    {-6, false},
    {-4, false},
    {-0.5, false},
    {0.5, false},
    {1.5, false},
    {2.5, false},
}};

struct Label {
    double vu;
    std::string_view text;
};
inline constexpr std::array<Label, 10> labels{{
    {-20, "-20"},
    {-10, "-10"},
    {-5, "-5"},
    {-3, "-3"},
    {-2, "-2"},
    {-1, "-1"},
    {0, "0"},
    {1, "+1"},
    {2, "+2"},
    {3, "+3"},
}};

// Scale geometry for a drawing area of width x height (origin top-left, y down).
struct Geometry {
    double radius;
    double pivotX;
    double pivotY;
};
Geometry geometry(double width, double height);

struct Point {
    double x, y;
};
// The point at distance r from the pivot on the angle of position p.
Point pointAt(const Geometry& g, double position, double r);

} // namespace mavolin::VUScale
