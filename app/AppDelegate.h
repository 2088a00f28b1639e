#pragma once

#include "control/AudioRecorderManager.h"
#include "core/AppIdentity.h"
#include "core/SerialQueue.h"
#include "sources/SourceCatalog.h"

#include <QMainWindow>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSessionManager;
class QWidget;

namespace mavolin {

class ContentView;
class MessageBoxPresenter;
class RecorderSettings;

// The application shell: owns the three models for the life of the process,
// the window that hosts the panel, and the menu bar; keeps the menus in step
// with the recorder, and sees a take to its end before the program quits.
//
// Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // What the shell reaches outside itself; empty parts mean the real system.
    struct Environment {
        QString settingsFile; // empty: the user's store
        QString formerSettingsFile;
        SourceCatalog::Environment catalog;
        AudioRecorderManager::Environment recorder; // permissions empty: alerts over the window
        // Ends the event loop once the way out is clear; empty: QCoreApplication::quit.
        std::function<void()> terminate;
    };

    // The menu items, for the menu bar and for tests.
    struct Actions {
        QAction* about = nullptr;
        QAction* settings = nullptr;
        QAction* hide = nullptr;
        QAction* hideOthers = nullptr;
        QAction* showAll = nullptr;
        QAction* quit = nullptr;
        QAction* undo = nullptr;
        QAction* redo = nullptr;
        QAction* cut = nullptr;
        QAction* copy = nullptr;
        QAction* paste = nullptr;
        QAction* selectAll = nullptr;
        QAction* record = nullptr;
        QAction* pause = nullptr;
        QAction* stop = nullptr;
        QAction* marker = nullptr;
        QAction* reveal = nullptr;
        QAction* refresh = nullptr;
        QAction* minimize = nullptr;
        QAction* close = nullptr;
        QAction* showWindow = nullptr;
    };

    explicit AppDelegate(QObject* parent = nullptr);
    explicit AppDelegate(Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    RecorderSettings& settings() const { return *settings_; }
    SourceCatalog& catalog() const { return *catalog_; }
    AudioRecorderManager& recorder() const { return *recorder_; }
    QMainWindow* window() const { return window_; }
    QMenuBar* menuBar() const { return menuBar_; }
    const Actions& actions() const { return actions_; }

    // Whether the way out has begun: a take may still be being finished.
    bool isQuitting() const { return quitting_; }

public slots:
    void showAbout();
    void openSettings();
    void recordOrResume();
    void pauseRecording();
    void stopRecording();
    void addMarker();
    void revealLastRecording();
    void refreshSources();
    void showMainWindow();
    // Every way out ends here: the menu, closing the window, a terminating
    // signal. An active take is finished first; a request while that runs
    // only waits for the same finish.
    void requestQuit();

private:
    QMainWindow* makeWindow();
    // The panel that fills the window.
    ContentView* makePanel(QWidget* parent);
    // Asks the panel to open its settings popover.
    void showPanelSettings();
    void buildMainMenu();
    QMenu* submenu(const QString& title);
    void updateRecordingItems();
    void updateEditItems();
    void applyAlwaysOnTop(bool onTop);
    void restoreFrame();
    void saveFrame();
    void finishTakeForSessionEnd(QSessionManager& manager);
    QCoro::Task<> finishAndQuit();
    // The one explicit monitor request at launch, once the catalog is refreshed.
    QCoro::Task<> monitorOnceListed();
    bool eventFilter(QObject* watched, QEvent* event) override;

    Environment env_;
    std::unique_ptr<RecorderSettings> settings_;
    std::unique_ptr<SourceCatalog> catalog_;
    std::shared_ptr<MessageBoxPresenter> presenter_;
    std::unique_ptr<AudioRecorderManager> recorder_;
    // Finishes the takes a crash left; joined on the way out, so none is cut off.
    SerialQueue recoveryQueue_{appLabel(".recovery")};
    QPointer<QMenuBar> menuBar_;
    QPointer<QMainWindow> window_;
    QPointer<ContentView> panel_;
    Actions actions_;
    bool quitting_ = false;
    bool mayClose_ = false;
};

} // namespace mavolin
