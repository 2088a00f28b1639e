#pragma once

#include <QPainterPath>
#include <QString>

namespace mavolin {

// Drawn stand-ins for the symbol images named in the panel ("pause.fill",
// "stop.fill", "mic.fill", "gearshape.fill", "magnifyingglass",
// "questionmark.circle", "arrowtriangle.down.fill", "arrow.clockwise"), sized
// like a glyph of a font of pointSize: about the height of a capital letter.
// The path is centred on (0, 0) and meant to be filled. An unknown name gives
// an empty path.
QPainterPath symbolPath(const QString& name, double pointSize);

} // namespace mavolin
