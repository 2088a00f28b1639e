#pragma once

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <cstdint>

class QPainter;

namespace mavolin {

// A brushed-metal faceplate: vertical gradient, seeded hairline grain and a
// soft sheen, flattened into one layer. The same seed and size always give the
// same plate.
struct BrushedMetal {
    QColor top;
    QColor bottom;
    std::uint64_t seed = 0;
    double grain = 1.0; // strength of grain and sheen

    // The flattened plate for a size in points at a pixel ratio.
    QImage render(QSizeF size, double pixelRatio) const;
    // Draws the plate into rect at the painter's own resolution.
    void paint(QPainter& painter, const QRectF& rect) const;
};

// A widget showing a plate, cached per size and pixel ratio.
class BrushedMetalView : public QWidget {
public:
    explicit BrushedMetalView(BrushedMetal metal, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BrushedMetal metal_;
    QImage cache_;
};

} // namespace mavolin
