#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace mavolin {

// Owns the window for the life of the process.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    QWidget* window() const { return window_; }

private:
    QPointer<QWidget> window_;
};

} // namespace mavolin
