#include "app/AppDelegate.h"

#include "control/TakeRecovery.h"
#include "core/AppIdentity.h"

#include <QGuiApplication>
#include <QScreen>

namespace mavolin {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                       Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QString::fromUtf8(kAppName.data(), static_cast<int>(kAppName.size())));
    window_->setFixedSize(360, 240);
    window_->setAttribute(Qt::WA_DeleteOnClose);
    if (auto* screen = QGuiApplication::primaryScreen())
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    window_->show();
    // Takes that a crash left unfinished; the recorder, once there is one,
    // shows what was recovered in the panel's alert.
    TakeRecovery::recoverAtLaunch(nullptr);
}

AppDelegate::~AppDelegate() {
    delete window_.data();
}

} // namespace mavolin
