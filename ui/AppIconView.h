#pragma once

#include <QWidget>

class QPainter;

namespace mavolin {

// The application icon, drawn from the panel's own parts: a two-tone metal tile
// with the glowing VU meter on champagne above a dark seam and the large record
// key on charcoal below. Laid out on a 1024 × 1024 canvas; transparent outside
// the tile and its shadow.
class AppIconView : public QWidget {
public:
    static constexpr int canvas = 1024;

    explicit AppIconView(QWidget* parent = nullptr);

    // Draws the icon into a canvas × canvas area at the painter's origin.
    static void paintIcon(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace mavolin
