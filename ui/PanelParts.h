#pragma once

#include "sources/AudioSource.h"
#include "ui/hardware/Indicators.h"
#include "ui/hardware/Layer.h"
#include "ui/hardware/SevenSegmentDisplay.h"

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <tuple>

namespace mavolin {

// The source selector of the main panel: the selected source's icon and name
// on a dark rounded pill with a drop-down arrow.
class SourcePill : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr QSizeF pillSize{178, 23};
    static constexpr int margin = 1; // the white lip one point below the pill
    static constexpr double disabledOpacity = 0.8;

    enum class Glyph { applicationIcon, microphone, questionMark };

    explicit SourcePill(QWidget* parent = nullptr);

    void setSource(const std::optional<AudioSource>& source);
    Glyph glyph() const { return glyph_; }
    QRectF pillRect() const;
    // The name as drawn: elided at the tail to the room the row leaves it.
    QString displayedName() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;

private:
    double nameRoom() const;
    Layer paintPill(double ratio) const;

    Glyph glyph_ = Glyph::questionMark;
    QIcon icon_;
    // By name, glyph and icon; an enabled and a disabled pill differ only in opacity.
    CachedLayer<std::tuple<QString, Glyph, qint64>> picture_;
};

// The "+ VoIP Mix" caption over its switch. The whole control dims to half
// opacity unless an application is selected.
class VoipControl : public QWidget {
    Q_OBJECT
public:
    static constexpr double dimmedOpacity = 0.5;

    explicit VoipControl(QWidget* parent = nullptr);

    HardwareSwitch* hardwareSwitch() const { return switch_; }
    void setGroupOpacity(double opacity);
    double groupOpacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HardwareSwitch* switch_;
    double opacity_ = 1.0;
    double captionHeight_ = 0;
    CachedLayer<std::tuple<>> caption_;
};

// The elapsed-time window of the transport deck: a dark glass window with the
// amber seven-segment readout behind it. One accessible element.
class TimerReadout : public QWidget {
    Q_OBJECT
public:
    static constexpr QSizeF frameSize{124, 40};
    static constexpr int margin = 1; // the bezel's stroke straddles the frame's edge

    explicit TimerReadout(QWidget* parent = nullptr);

    void setText(const QString& text);
    void setBrightness(double brightness);
    // 0 to 1: how far the lit digits flare toward white (a marker was just set).
    void setFlash(double amount);
    double flash() const { return flash_; }
    const SevenSegmentDisplay& display() const { return display_; }
    QRectF frameRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SevenSegmentDisplay display_;
    SevenSegmentDisplay::GlowCache glow_;
    double flash_ = 0;
};

// A notice that does not block: amber text on a strip of dark glass laid
// over the foot of the meter window, shown only while there is something to
// say. The whole text is its tooltip and accessible name, for texts longer
// than the strip.
class NoticeLine : public QWidget {
    Q_OBJECT
public:
    static constexpr double stripHeight = 16;

    explicit NoticeLine(QWidget* parent = nullptr);

    // Absent hides the strip.
    void setNotice(const std::optional<QString>& text);
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

} // namespace mavolin
