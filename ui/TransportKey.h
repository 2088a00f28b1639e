#pragma once

#include "ui/hardware/ButtonStyles.h"

#include <QColor>
#include <QString>

#include <functional>

namespace mavolin {

// One small labelled key of the transport deck (PAUSE, STOP) that glows in its
// own colour while its function is active. A disabled key may still glow but
// cannot be pressed.
class TransportKey : public MetalButton {
    Q_OBJECT
public:
    static constexpr QSizeF keySize{50, 24};

    TransportKey(QString symbol, QString label, QColor litColor, std::function<void()> action,
                 QWidget* parent = nullptr);

    void setLit(bool lit);
    bool isLit() const { return lit_; }

    // "PAUSE" -> "Pause": the label as it is spoken.
    static QString accessibleLabel(const QString& label);

private:
    void paintLabel(QPainter& painter, const QRectF& rect) const;

    QString symbol_;
    QString label_;
    QColor litColor_;
    bool lit_ = false;
    std::function<void()> action_;
};

} // namespace mavolin
