#include "app/AppDelegate.h"

#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "control/TakeRecovery.h"
#include "core/AppIdentity.h"
#include "sources/SourceCatalog.h"
#include "ui/ContentView.h"

#include <QGuiApplication>
#include <QScreen>

namespace mavolin {

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent), settings_(std::make_unique<RecorderSettings>()),
      catalog_(std::make_unique<SourceCatalog>()), recorder_(std::make_unique<AudioRecorderManager>()) {
    recorder_->setSettings(settings_.get());
    recorder_->setCatalog(catalog_.get());

    window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                       Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QString::fromUtf8(kAppName.data(), static_cast<int>(kAppName.size())));
    window_->setFixedSize(ContentView::panelSize);
    window_->setAttribute(Qt::WA_DeleteOnClose);
    content_ = new ContentView(*settings_, *catalog_, *recorder_, window_);
    content_->move(0, 0);
    if (auto* screen = QGuiApplication::primaryScreen())
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    window_->show();
    // Takes that a crash left unfinished; the panel's alert says what was recovered.
    TakeRecovery::recoverAtLaunch(recorder_.get());
    recorder_->updateMonitoring();
}

ContentView* AppDelegate::content() const {
    return content_;
}

AppDelegate::~AppDelegate() {
    delete window_.data();
}

} // namespace mavolin
