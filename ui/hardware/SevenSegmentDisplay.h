#pragma once

#include "ui/hardware/Layer.h"

#include <QColor>
#include <QPainterPath>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <tuple>

class QPainter;

namespace mavolin {

// A slanted seven-segment readout of digits and colons.
struct SevenSegmentDisplay {
    static constexpr double defaultSpacing = 3.5;
    static constexpr double glowSigma = 3.5;
    static constexpr double unlitOpacity = 0.07;

    QString text;
    QSizeF digitSize{13, 24};
    QColor color;
    double brightness = 1.0;
    double spacing = defaultSpacing;

    // Segments a…g as bits 0…6; characters other than digits light none.
    static std::uint8_t segments(QChar c);
    static double totalWidth(const QString& text, QSizeF digitSize, double spacing = defaultSpacing);
    double totalWidth() const { return totalWidth(text, digitSize, spacing); }

    struct Paths {
        QPainterPath lit;
        QPainterPath unlit;
    };
    Paths paths() const;

    // The glow at full strength, blurred once per text, size, colour and
    // spacing at each resolution; brightness only changes its opacity.
    using GlowCache = CachedLayer<std::tuple<QString, QSizeF, QColor, double>>;

    // Draws at origin (the top-left of the readout); without a cache the glow
    // is blurred afresh.
    void paint(QPainter& painter, const QPointF& origin, GlowCache* glowCache = nullptr) const;
};

} // namespace mavolin
