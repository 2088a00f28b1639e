#pragma once

#include "control/Permissions.h"

#include <QPointer>
#include <QWidget>

namespace mavolin {

// Shows the permission alerts as warning message boxes over the main window.
class MessageBoxPresenter : public AlertPresenter {
public:
    explicit MessageBoxPresenter(QWidget* parent = nullptr) : parent_(parent) {}
    // The recorder exists before the window, so the window is named later.
    void setParentWidget(QWidget* parent) { parent_ = parent; }
    // The index of the button the user chose, -1 when the box was dismissed.
    int runWarning(const QString& title, const QString& body, const QStringList& buttons) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace mavolin
