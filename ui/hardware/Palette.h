/*
 * Defines colours as inline functions around local statics: each is built on its first call, and
 * the whole program shares that one object. They can therefore be used even while other static
 * objects are being initialised, and the returned references stay valid.
 */
#pragma once

#include <QColor>

// The shared colours of the hardware look (sRGB).
namespace mavolin::Palette {

inline QColor rgb(double r, double g, double b, double a = 1.0) {
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}
inline QColor white(double w, double a = 1.0) {
    return rgb(w, w, w, a);
}

inline const QColor& champagneTop() {
    static const QColor c = rgb(0.86, 0.83, 0.77);
    return c;
}
inline const QColor& champagneBottom() {
    static const QColor c = rgb(0.74, 0.70, 0.64);
    return c;
}
inline const QColor& charcoalTop() {
    static const QColor c = white(0.21);
    return c;
}
inline const QColor& charcoalBottom() {
    static const QColor c = white(0.12);
    return c;
}
inline const QColor& engrave() {
    static const QColor c = rgb(0.27, 0.25, 0.22);
    return c;
}
inline const QColor& amber() {
    static const QColor c = rgb(1.0, 0.60, 0.16);
    return c;
}
inline const QColor& recRed() {
    static const QColor c = rgb(0.86, 0.07, 0.06);
    return c;
}
inline const QColor& ledGreen() {
    static const QColor c = rgb(0.35, 1.0, 0.45);
    return c;
}

// The same colour at another opacity.
inline QColor withAlpha(QColor c, double alpha) {
    // Replaces the alpha and does not scale it: a colour at 0.5 given 0.8 ends at 0.8. The
    // by-value parameter keeps the shared constants unchanged.
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace mavolin::Palette
