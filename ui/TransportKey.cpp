/*
 * Draws a dark metal button whose face carries a symbol and a caption side by side, and runs a
 * stored action when clicked. The constructor hands the base class a painter that calls
 * paintLabel(), which reads the lit state on each call. setLit() changes that state and then
 * reports through labelChanged().
 */
#include "ui/TransportKey.h"

#include "ui/hardware/Engraved.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/Palette.h"
#include "ui/hardware/Symbols.h"

#include <QPainter>

namespace mavolin {

TransportKey::TransportKey(QString symbol, QString label, QColor litColor, std::function<void()> action,
                           QWidget* parent)
    : MetalButton(Look::dark, keySize, {}, parent), symbol_(std::move(symbol)), label_(std::move(label)),
      litColor_(litColor), action_(std::move(action)) {
    setLabelPainter([this](QPainter& p, const QRectF& r) { paintLabel(p, r); });
    setAccessibleName(accessibleLabel(label_));
    // Qt never emits clicked() for a disabled button, so a disabled key cannot run its action.
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a key built without an action ignores clicks.
        if (action_)
            action_();
    });
}

// Repeating the current state returns early, so callers may set it as often as they like.
void TransportKey::setLit(bool lit) {
    if (lit_ == lit)
        return;
    lit_ = lit;
    labelChanged();
}

// Only whitespace starts a new word: "PLAY ALL" becomes "Play All", but "RE-DO" becomes "Re-do".
QString TransportKey::accessibleLabel(const QString& label) {
    QString out = label.toLower();
    bool wordStart = true;
    for (QChar& c : out) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return out;
}

void TransportKey::paintLabel(QPainter& painter, const QRectF& rect) const {
    const FontSpec captionFont{7, QFont::ExtraBold, 0.4};
    const QPainterPath glyph = symbolPath(symbol_, 8);
    const QSizeF caption = textSize(label_, captionFont);
    const double glyphWidth = glyph.boundingRect().width();
    const double rowWidth = glyphWidth + 3 + caption.width();
    // Symbol, gap of 3 and caption are centred as one row. With widths 8 and 21 the row is 32, so
    // around a centre of 30 it runs from 14 to 46.
    const double left = rect.center().x() - rowWidth / 2;
    QPainterPath row = glyph.translated(left + glyphWidth / 2, rect.center().y());
    row.addPath(centredText(label_, captionFont,
                            QPointF(left + glyphWidth + 3 + caption.width() / 2, rect.center().y())));
    const QColor ink = lit_ ? litColor_ : Palette::white(0.85);
    // Both parts are in one path, so they share one ink and, when lit, one glow. The glow must
    // join the layer before it is drawn.
    Layer layer = paintLayer(rect, 10, pixelRatio(painter), [&](QPainter& p) { p.fillPath(row, ink); });
    if (lit_)
        addShadow(layer, Palette::withAlpha(litColor_, 0.9), 3, {});
    layer.draw(painter);
}

} // namespace mavolin
