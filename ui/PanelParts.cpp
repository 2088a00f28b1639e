/*
 * Implements four small widgets of the panel: the source pill, the VoIP control, the timer readout
 * and the notice strip. They hold display state only; setters store a value and ask for a repaint,
 * and paintEvent draws from what is stored. The pill and the VoIP caption are kept as ready
 * layers, looked up by content and pixel ratio, so that fading or a neighbour's animation does not
 * draw them anew. Most widgets are larger than their visible shape by a margin, which the owner
 * has to take off when placing them.
 */
#include "ui/PanelParts.h"

#include "ui/hardware/Engraved.h"
#include "ui/hardware/Palette.h"
#include "ui/hardware/Symbols.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace mavolin {

namespace {

constexpr double pillPadding = 8;
constexpr double pillSpacing = 6;
constexpr double iconSide = 15;
constexpr double minimumGap = 2;
const FontSpec nameFont{11, QFont::Medium};
const FontSpec captionFont{9, QFont::ExtraBold};
constexpr double arrowPointSize = 6.5;

double arrowWidth() {
    return symbolPath(QStringLiteral("arrowtriangle.down.fill"), arrowPointSize).boundingRect().width();
}

// Drops characters from the end until the rest fits together with the ellipsis, measuring with the
// same function that places the drawn text. Text that fits comes back unchanged; with hardly any
// room just the ellipsis is left, even if that is too wide.
QString elidedAtTail(const QString& text, const FontSpec& font, double room) {
    if (textSize(text, font).width() <= room)
        return text;
    const QString ellipsis = QStringLiteral("…");
    QString shortened = text;
    while (!shortened.isEmpty() && textSize(shortened + ellipsis, font).width() > room)
        shortened.chop(1);
    // Trimming avoids a gap before the ellipsis: a cut after "Studio " reads "Studio…".
    return shortened.trimmed() + ellipsis;
}

} // namespace

SourcePill::SourcePill(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(int(pillSize.width()) + 2 * margin, int(pillSize.height()) + 2 * margin);
    // Clicking the pill must not take the keyboard focus from elsewhere in the window.
    setFocusPolicy(Qt::NoFocus);
    setText(QStringLiteral("Choose Source…"));
    setAccessibleName(text());
}

void SourcePill::setSource(const std::optional<AudioSource>& source) {
    if (!source) {
        glyph_ = Glyph::questionMark;
        icon_ = {};
        setText(QStringLiteral("Choose Source…"));
    } else {
        // An input device gets the microphone even if it brings an icon, and so does an
        // application without one.
        const bool hasIcon = source->isApplication() && !source->icon.isNull();
        glyph_ = hasIcon ? Glyph::applicationIcon : Glyph::microphone;
        icon_ = hasIcon ? source->icon : QIcon();
        setText(source->name);
    }
    // The button's text holds the full name, so assistive technology reads it uncut while the pill
    // may show it shortened.
    setAccessibleName(text());
    // Needed when the icon changes under the same name, since the text then stays as it is.
    update();
}

QRectF SourcePill::pillRect() const {
    return QRectF(QPointF(margin, margin), pillSize);
}

// Paddings of 8 on both sides, the icon's 15, three gaps of 6 and the minimum gap of 2 take 51
// points; the name gets what is left after these and the arrow. Keep this in step with the
// positions in paintPill().
double SourcePill::nameRoom() const {
    return pillSize.width() - 2 * pillPadding - iconSide - 3 * pillSpacing - minimumGap - arrowWidth();
}

QString SourcePill::displayedName() const {
    return elidedAtTail(text(), nameFont, nameRoom());
}

// Restricts clicks to the rounded shape; the margin around it belongs to the widget but does not
// react.
bool SourcePill::hitButton(const QPoint& pos) const {
    return continuousRoundedRect(pillRect(), 6).contains(QPointF(pos));
}

void SourcePill::changeEvent(QEvent* event) {
    // Being disabled changes only the opacity used for drawing, so this repaint can reuse the
    // stored picture.
    if (event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

void SourcePill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The lookup key below names the text, the glyph and the icon. Whatever else paintPill() comes
    // to depend on has to join the key, or an old picture stays on screen.
    const double ratio = pixelRatio(painter);
    // The pill lies under the record key's glow and repaints with its frames.
    const Layer& picture =
        picture_.get({text(), glyph_, icon_.cacheKey()}, ratio, [&] { return paintPill(ratio); });
    // Drawn as one group so that the disabled pill fades as a whole.
    picture.draw(painter, isEnabled() ? 1.0 : disabledOpacity);
}

// Works in two layers, so that the shadow is made from the bare pill and the icon and lettering
// stay without one.
Layer SourcePill::paintPill(double ratio) const {
    const QRectF r = pillRect();
    Layer background = paintLayer(r, margin, ratio, [&](QPainter& p) {
        const QPainterPath shape = continuousRoundedRect(r, 6);
        QLinearGradient fill(r.topLeft(), r.bottomLeft());
        fill.setColorAt(0, Palette::white(0.17));
        fill.setColorAt(1, Palette::white(0.08));
        p.fillPath(shape, fill);
        p.strokePath(shape, QPen(Palette::white(0, 0.7), 0.8));
        // A faint light line one point inside the dark edge; its radius is a little smaller, so
        // that the corners run alongside each other.
        p.strokePath(continuousRoundedRect(r.adjusted(1, 1, -1, -1), 5.5),
                     QPen(Palette::white(1, 0.08), 0.5));
    });
    addShadow(background, Palette::white(1, 0.6), 0, {0, 1});

    return paintLayer(QRectF(rect()), 0, ratio, [&](QPainter& p) {
        background.draw(p);
        const double middle = r.center().y();
        const QRectF iconFrame(r.left() + pillPadding, middle - iconSide / 2, iconSide, iconSide);
        if (glyph_ == Glyph::applicationIcon) {
            // The icon may deliver fewer pixels than asked for, so the whole pixmap is fitted into
            // the 15-point frame whatever its size.
            const QPixmap pixmap = icon_.pixmap(QSize(int(iconSide), int(iconSide)), ratio);
            p.drawPixmap(iconFrame, pixmap, QRectF(pixmap.rect()));
        } else {
            const QString symbol = glyph_ == Glyph::microphone ? QStringLiteral("mic.fill")
                                                               : QStringLiteral("questionmark.circle");
            p.fillPath(symbolPath(symbol, 10).translated(iconFrame.center()), Palette::white(0.75));
        }
        const QString name = displayedName();
        // The name starts 29 points into the pill: 8 of padding, 15 of icon and a gap of 6.
        const double nameLeft = iconFrame.right() + pillSpacing;
        const double nameWidth = textSize(name, nameFont).width();
        p.fillPath(centredText(name, nameFont, QPointF(nameLeft + nameWidth / 2, middle)),
                   Palette::white(0.9));
        const double arrow = arrowWidth();
        // Placed from the right edge, so the arrow stands still whatever the length of the name.
        p.fillPath(symbolPath(QStringLiteral("arrowtriangle.down.fill"), arrowPointSize)
                       .translated(r.right() - pillPadding - arrow / 2, middle),
                   Palette::white(0.7));
    });
}

VoipControl::VoipControl(QWidget* parent) : QWidget(parent), switch_(new HardwareSwitch(this)) {
    const double m = HardwareSwitch::margin;
    // Kept for painting, which centres the caption on this height; the switch below is placed by
    // it too.
    captionHeight_ = textSize(QStringLiteral("+ VoIP Mix"), captionFont).height();
    const QPainterPath mic = symbolPath(QStringLiteral("mic.fill"), 7.5);
    const double captionWidth =
        mic.boundingRect().width() + 2 + textSize(QStringLiteral("+ VoIP Mix"), captionFont).width();
    const double switchWidth = LEDDot::diameter + HardwareSwitch::spacing + HardwareSwitch::bodyWidth;
    // The switch's own margin is this control's margin: caption and switch share one leading edge.
    switch_->move(0, int(std::lround(captionHeight_ + 3)));
    // The wider of caption and switch sets the width, rounded up so that nothing is cut off. The
    // height repeats the rounding of the move above, so the switch ends exactly at the lower edge.
    setFixedSize(int(std::ceil(2 * m + std::max(captionWidth, switchWidth))),
                 int(std::lround(captionHeight_ + 3)) + switch_->height());
    setToolTip(QStringLiteral(
        "Records your default microphone on the LEFT channel and the selected app on the RIGHT channel"));
}

// The switch is a child that paints itself, so the opacity has to be passed on to it; this widget
// fades just the caption.
void VoipControl::setGroupOpacity(double opacity) {
    if (opacity_ == opacity)
        return;
    opacity_ = opacity;
    switch_->setGroupOpacity(opacity);
    update();
}

void VoipControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double ratio = pixelRatio(painter);
    // The caption has no changing content, so its key is empty and the pixel ratio alone tells
    // pictures apart. The opacity stays outside the layer and is applied on drawing.
    const Layer& caption = caption_.get({}, ratio, [&] {
        const double m = HardwareSwitch::margin;
        const double middle = m + captionHeight_ / 2;
        const QPainterPath mic = symbolPath(QStringLiteral("mic.fill"), 7.5);
        const double micWidth = mic.boundingRect().width();
        QPainterPath path = mic.translated(m + micWidth / 2, middle);
        const double textWidth = textSize(QStringLiteral("+ VoIP Mix"), captionFont).width();
        path.addPath(centredText(QStringLiteral("+ VoIP Mix"), captionFont,
                                 QPointF(m + micWidth + 2 + textWidth / 2, middle)));
        return paintLayer(QRectF(rect()), 0, ratio,
                          [&](QPainter& p) { drawEngraved(p, path, Palette::engrave()); });
    });
    caption.draw(painter, opacity_);
}

TimerReadout::TimerReadout(QWidget* parent) : QWidget(parent) {
    setFixedSize(int(frameSize.width()) + 2 * margin, int(frameSize.height()) + 2 * margin);
    display_.digitSize = QSizeF(13, 24);
    display_.color = Palette::amber();
    display_.spacing = 3.5;
    setText(QStringLiteral("00:00:00"));
}

// The owner calls this at least twice a second, so an unchanged text returns before anything is
// repainted.
void TimerReadout::setText(const QString& text) {
    if (text == display_.text)
        return;
    display_.text = text;
    // One element for assistive technology: the label says what the digits mean.
    setAccessibleName(QStringLiteral("Elapsed time ") + text);
    update();
}

void TimerReadout::setBrightness(double brightness) {
    // Exact comparison is enough, since the owner passes one of a few fixed values.
    if (brightness == display_.brightness)
        return;
    display_.brightness = brightness;
    update();
}

void TimerReadout::setFlash(double amount) {
    if (amount == flash_)
        return;
    flash_ = amount;
    update();
}

QRectF TimerReadout::frameRect() const {
    return QRectF(QPointF(margin, margin), frameSize);
}

void TimerReadout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = frameRect();
    const QPainterPath window = continuousRoundedRect(frame, 5);

    QLinearGradient back(frame.topLeft(), frame.bottomLeft());
    back.setColorAt(0, Palette::rgb(0.05, 0.035, 0.03));
    back.setColorAt(1, Palette::rgb(0.10, 0.07, 0.05));
    p.fillPath(window, back);

    // The saved state limits the clip to the digits and the glass reflection.
    p.save();
    // The digits' glow stays behind the glass.
    p.setClipPath(window);
    // Centres the digits in the window by their total width and height.
    const QPointF origin(frame.left() + (frame.width() - display_.totalWidth()) / 2,
                         frame.top() + (frame.height() - display_.digitSize.height()) / 2);
    if (flash_ > 0) {
        // Even in a pause's dark half second: lit at least as far as the flare.
        SevenSegmentDisplay shown = display_;
        // The copy leaves the stored brightness to the blink. With a paused 0.12 and a flash of
        // 0.5 the digits are drawn at 0.5, with white of opacity 0.3 over the lit segments.
        shown.brightness = std::max(display_.brightness, flash_);
        shown.paint(p, origin, &glow_);
        p.fillPath(shown.paths().lit.translated(origin), Palette::white(1, 0.6 * flash_));
    } else {
        display_.paint(p, origin, &glow_);
    }
    // The reflection fades out at half height, where its rectangle ends too, so no edge shows.
    QLinearGradient glass(frame.topLeft(), QPointF(frame.left(), frame.center().y()));
    glass.setColorAt(0, Palette::white(1, 0.07));
    glass.setColorAt(1, Palette::white(1, 0));
    p.fillRect(QRectF(frame.topLeft(), QSizeF(frame.width(), frame.height() / 2)), glass);
    // The clip has to go before the bezel: its line of 1.5 lies half outside the window's outline
    // and would lose that half.
    p.restore();

    QLinearGradient bezel(frame.topLeft(), frame.bottomLeft());
    bezel.setColorAt(0, Palette::white(0, 0.95));
    bezel.setColorAt(1, Palette::white(1, 0.16));
    p.strokePath(window, QPen(QBrush(bezel), 1.5));
}

NoticeLine::NoticeLine(QWidget* parent) : QWidget(parent) {
    setFixedHeight(int(stripHeight));
    // The strip receives the mouse itself, which its tooltip needs; clicks on it therefore do not
    // go to the meter beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    hide();
}

void NoticeLine::setNotice(const std::optional<QString>& text) {
    const QString shown = text.value_or(QString());
    // Visibility is compared as well as the text. Before the window is shown isVisible() is false
    // even with a notice set, so a repeated call then just stores the same values again.
    if (shown == text_ && isVisible() == text.has_value())
        return;
    text_ = shown;
    // The strip may show the text cut short; the tooltip and the accessible name carry it whole.
    setToolTip(text_);
    setAccessibleName(text_);
    setVisible(text.has_value());
    update();
}

void NoticeLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Pulled in by half a point, so that the outline of 0.8, which reaches 0.4 outwards, stays
    // within the widget.
    const QRectF strip = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath glass = continuousRoundedRect(strip, 4);
    p.fillPath(glass, Palette::rgb(0.07, 0.05, 0.04, 0.88));
    p.setPen(QPen(Palette::amber(), 0.8));
    p.drawPath(glass);

    QFont font = p.font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    const QRectF textBox = strip.adjusted(6, 0, -6, 0);
    // A long name shrinks the lettering a little before the text is cut short.
    const double width = QFontMetricsF(font).horizontalAdvance(text_);
    // For a box of 241, text 260 wide at size 10 gives 9.27 and so size 9. Text 400 wide would
    // give 6, is held at 8 and gets shortened below.
    if (width > textBox.width())
        font.setPixelSize(std::max(8, int(std::floor(10.0 * textBox.width() / width))));
    p.setFont(font);
    p.setPen(Palette::amber());
    // Measured after setFont(), so the cut fits the size actually drawn; text that fits is left
    // whole.
    const QString shown = p.fontMetrics().elidedText(text_, Qt::ElideRight, int(textBox.width()));
    p.drawText(textBox, Qt::AlignCenter, shown);
}

} // namespace mavolin
