/*
 * Builds the models, the menus and the window in a fixed order, ties them together with signals
 * and runs the steps that end the program. Menu items and their shortcuts call slots here, which
 * check the state where it matters and pass the work on to the recorder, the catalog or the panel.
 * The recorder's status signals come back to updateRecordingItems, so texts and enabled states
 * follow it. Leaving goes from requestQuit, which sets quitting_, to finishAndQuit, which awaits
 * the recorder's shutdown, stores the frame, sets mayClose_ and calls terminate. Until mayClose_
 * is set, eventFilter turns a close of the window into such a request.
 */
#include "app/AppDelegate.h"

#include "app/MessageBoxPresenter.h"
#include "control/RecorderSettings.h"
#include "control/TakeRecovery.h"
#include "core/AppIdentity.h"
#include "core/RLog.h"
#include "ui/AppIconView.h"
#include "ui/ContentView.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSessionManager>
#include <QTextEdit>
#include <QWindow>

#ifndef MAVOLIN_VERSION
// Used when the build defines no version. It must be a string literal, because QStringLiteral
// joins a prefix to it at compile time.
#define MAVOLIN_VERSION "0"
#endif

namespace mavolin {

namespace {

const QString kName = QStringLiteral("MAVOLIN");

QIcon appIcon() {
    // 256 px covers title bars and task switchers; smaller sizes are scaled from it.
    constexpr int size = 256;
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents, so it is cleared first; what the drawing leaves alone
    // stays transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The drawing uses the canvas's own units. Were the canvas 1024 units wide, the factor would
    // be 0.25, which an integer division would turn into 0.
    painter.scale(double(size) / AppIconView::canvas, double(size) / AppIconView::canvas);
    AppIconView::paintIcon(painter);
    // Painting must have ended before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

// The text field that has the keyboard focus, if any.
QWidget* focusedTextField() {
    // Null when nothing has the focus; the casts then fail too and the result is null.
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
        qobject_cast<QPlainTextEdit*>(focus))
        return focus;
    return nullptr;
}

// Runs the editing command on whichever kind of text field has the focus.
template <typename Command> void onFocusedField(Command command) {
    // The three classes share no base class that offers undo, cut and the like, so the command is
    // a generic lambda compiled once for each. Without a focused text field every cast gives null
    // and nothing runs.
    QWidget* field = focusedTextField();
    if (auto* line = qobject_cast<QLineEdit*>(field))
        command(line);
    else if (auto* text = qobject_cast<QTextEdit*>(field))
        command(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
        command(plain);
}

} // namespace

AppDelegate::AppDelegate(QObject* parent) : AppDelegate(Environment{}, parent) {}

// The order of the steps matters: the panel takes references to all three models, makeWindow
// attaches the menu bar, and the item updates read the recorder.
AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    // Queued: the request may come from inside the window's own close event,
    // and the quit closes that window again.
    if (!env_.terminate)
        env_.terminate = [] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        };

    // 1. The three models, in this order: the catalog lists sources at once.
    settings_ = env_.settingsFile.isEmpty()
                    ? std::make_unique<RecorderSettings>()
                    : std::make_unique<RecorderSettings>(env_.settingsFile, env_.formerSettingsFile);
    catalog_ = std::make_unique<SourceCatalog>(env_.catalog);
    presenter_ = std::make_shared<MessageBoxPresenter>();
    // A copy, so that a gate added here leaves env_ as the caller gave it.
    AudioRecorderManager::Environment recorderEnvironment = env_.recorder;
    // The default gate is handed the same presenter that learns its parent widget further down.
    if (!recorderEnvironment.permissions)
        recorderEnvironment.permissions = std::make_shared<SystemPermissionGate>(presenter_);
    recorder_ = std::make_unique<AudioRecorderManager>(std::move(recorderEnvironment));

    // 2. The menu bar; 3. the window with the panel.
    buildMainMenu();
    showMainWindow();
    presenter_->setParentWidget(window_);

    // 4. Only now the recorder learns its models, so that the panel's own
    // early monitor requests were no-ops; then the one explicit request.
    recorder_->setSettings(settings_.get());
    recorder_->setCatalog(catalog_.get());
    // Takes that a crash left unfinished; the panel's alert says what was recovered.
    TakeRecovery::recoverAtLaunch(recoveryQueue_, recorder_.get());
    // Runs at once up to its first suspension, then the constructor goes on. Dropping the returned
    // task does not cancel the coroutine.
    monitorOnceListed();

    connect(settings_.get(), &RecorderSettings::alwaysOnTopChanged, this, &AppDelegate::applyAlwaysOnTop);
    const RecorderStatus* status = &recorder_->status();
    connect(status, &RecorderStatus::stateChanged, this, &AppDelegate::updateRecordingItems);
    connect(status, &RecorderStatus::lastRecordingPathChanged, this, &AppDelegate::updateRecordingItems);
    // A plain QCoreApplication has neither focus nor session signals, so these connections are
    // skipped there.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        connect(app, &QApplication::focusChanged, this, &AppDelegate::updateEditItems);
        connect(app, &QGuiApplication::commitDataRequest, this, &AppDelegate::finishTakeForSessionEnd);
        // A session can end without the destructor running, so the frame is stored at this point
        // as well.
        connect(app, &QGuiApplication::saveStateRequest, this, [this](QSessionManager&) { saveFrame(); });
    }
    // The signals report changes only, so the starting state is applied by hand.
    updateRecordingItems();
    updateEditItems();
}

AppDelegate::~AppDelegate() {
    // Comes first, while window and settings both exist. A normal quit has stored the frame
    // already; this covers an end that did not pass through finishAndQuit.
    saveFrame();
    // The window and the panel go before the models they look at.
    if (window_)
        window_->removeEventFilter(this);
    // The window owns the menu bar it was given and deletes it too, which sets menuBar_ to null.
    // The next line therefore frees only a menu bar that no window took.
    delete window_.data();
    delete menuBar_.data();
    // The recorder holds pointers to the other two models, so it goes before them.
    recorder_.reset();
    catalog_.reset();
    settings_.reset();
}

// ---- the window

void AppDelegate::showMainWindow() {
    // The window is made on the first call and reused after that.
    if (!window_)
        window_ = makeWindow();
    // show() alone would leave a minimised window minimised.
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
    // A window that is already visible gains nothing from show(), so it is brought forward and
    // given the focus explicitly.
    window_->raise();
    window_->activateWindow();
}

// Needs settings_, catalog_ and recorder_, and buildMainMenu before it if the window is to have
// menus. The window has no parent, so the destructor deletes it.
QMainWindow* AppDelegate::makeWindow() {
    // Title, minimise and close; no maximise: the panel has one size.
    auto* window = new QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                                Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(kName);
    // Dialogs and alerts carry the same icon as the window.
    const QIcon icon = appIcon();
    QGuiApplication::setWindowIcon(icon);
    window->setWindowIcon(icon);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.8f, 0.77f, 0.71f));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, settings_->alwaysOnTop());

    if (menuBar_)
        window->setMenuBar(menuBar_);
    ContentView* panel = makePanel(window);
    panel->setFixedSize(ContentView::panelSize);
    window->setCentralWidget(panel);
    panel_ = panel;
    // The window takes its size from the fixed panel and the menu bar, and the user cannot resize
    // it.
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // The actions belong to the window as well as to their menus, so the shortcuts do not depend
    // on the menu bar being shown inside the window. Without a built menu the pointers are null
    // and skipped.
    for (QAction* action :
         {actions_.about,  actions_.settings,  actions_.hide,     actions_.hideOthers, actions_.showAll,
          actions_.quit,   actions_.undo,      actions_.redo,     actions_.cut,        actions_.copy,
          actions_.paste,  actions_.selectAll, actions_.record,   actions_.pause,      actions_.stop,
          actions_.reveal, actions_.refresh,   actions_.minimize, actions_.close,      actions_.showWindow})
        if (action)
            window->addAction(action);
    if (actions_.marker)
        window->addAction(actions_.marker);
    window->installEventFilter(this);

    // Before the first show, so the window maps where it belongs.
    window->adjustSize();
    // Set here and not only by the caller, because restoreFrame works on window_.
    window_ = window;
    restoreFrame();
    return window;
}

ContentView* AppDelegate::makePanel(QWidget* parent) {
    auto* panel = new ContentView(*settings_, *catalog_, *recorder_, parent);
    panel->setObjectName(QStringLiteral("panel"));
    return panel;
}

void AppDelegate::showPanelSettings() {
    if (panel_)
        panel_->showSettings();
}

void AppDelegate::applyAlwaysOnTop(bool onTop) {
    if (!window_)
        return;
    // QWidget::setWindowFlags would hide a shown window; the platform window
    // takes the hint as it stands, and the widget's record follows silently.
    window_->overrideWindowFlags(window_->windowFlags().setFlag(Qt::WindowStaysOnTopHint, onTop));
    // There is no handle until the native window exists. Until then the widget's flags are enough,
    // as the native window is created from them.
    if (QWindow* handle = window_->windowHandle())
        handle->setFlag(Qt::WindowStaysOnTopHint, onTop);
}

// Expects window_ at its final size. Stored bytes that restoreGeometry does not accept count as no
// stored frame, and the window is centred instead.
void AppDelegate::restoreFrame() {
    const QByteArray frame = settings_->windowFrame();
    if (!frame.isEmpty() && window_->restoreGeometry(frame))
        return;
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // A frame of 400 x 300 on an available area of 1920 x 1040 at 0,0 has its top left corner
    // moved to 760,370.
    QRect frameRect = window_->frameGeometry();
    frameRect.moveCenter(screen->availableGeometry().center());
    window_->move(frameRect.topLeft());
}

// Does nothing once either object is gone. The bytes from saveGeometry are what restoreFrame reads
// at the next launch.
void AppDelegate::saveFrame() {
    if (!window_ || !settings_)
        return;
    settings_->setWindowFrame(window_->saveGeometry());
}

// ---- the menus

QMenu* AppDelegate::submenu(const QString& title) {
    return menuBar_->addMenu(title);
}

// Must run before makeWindow, which attaches the bar and adds the actions to the window. The menus
// own the actions; actions_ only points to them.
void AppDelegate::buildMainMenu() {
    menuBar_ = new QMenuBar();
    // The slot may be a member function or a lambda. With this object as context, the connection
    // ends when it is destroyed. An empty key leaves the action without a shortcut.
    auto item = [this](QMenu* menu, const QString& title, const QKeySequence& key, auto slot) {
        QAction* action = menu->addAction(title);
        action->setShortcut(key);
        // The window alone has the focus in most uses; the keys must work there.
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };

    QMenu* app = submenu(kName);
    actions_.about = item(app, QStringLiteral("About MAVOLIN"), {}, &AppDelegate::showAbout);
    // Where a platform has an application menu of its own, Qt places the item there by its role,
    // not by its title.
    actions_.about->setMenuRole(QAction::AboutRole);
    app->addSeparator();
    actions_.settings = item(app, QStringLiteral("Settings…"), QKeySequence(QStringLiteral("Ctrl+,")),
                             &AppDelegate::openSettings);
    actions_.settings->setMenuRole(QAction::PreferencesRole);
    app->addSeparator();
    // A Linux desktop has no hiding of applications: minimise and restore.
    actions_.hide = item(app, QStringLiteral("Hide MAVOLIN"), QKeySequence(QStringLiteral("Ctrl+H")), [this] {
        if (window_)
            window_->showMinimized();
    });
    actions_.hideOthers =
        item(app, QStringLiteral("Hide Others"), QKeySequence(QStringLiteral("Ctrl+Alt+H")), [] {});
    actions_.showAll = item(app, QStringLiteral("Show All"), {}, &AppDelegate::showMainWindow);
    app->addSeparator();
    actions_.quit = item(app, QStringLiteral("Quit MAVOLIN"), QKeySequence(QStringLiteral("Ctrl+Q")),
                         &AppDelegate::requestQuit);
    actions_.quit->setMenuRole(QAction::QuitRole);

    // The field's own key handling comes first; the items serve the mouse.
    QMenu* edit = submenu(QStringLiteral("Edit"));
    // The focus is looked up when the item is triggered, so the command reaches the field that is
    // current then.
    actions_.undo = item(edit, QStringLiteral("Undo"), QKeySequence(QStringLiteral("Ctrl+Z")),
                         [] { onFocusedField([](auto* field) { field->undo(); }); });
    actions_.redo = item(edit, QStringLiteral("Redo"), QKeySequence(QStringLiteral("Ctrl+Shift+Z")),
                         [] { onFocusedField([](auto* field) { field->redo(); }); });
    edit->addSeparator();
    actions_.cut = item(edit, QStringLiteral("Cut"), QKeySequence(QStringLiteral("Ctrl+X")),
                        [] { onFocusedField([](auto* field) { field->cut(); }); });
    actions_.copy = item(edit, QStringLiteral("Copy"), QKeySequence(QStringLiteral("Ctrl+C")),
                         [] { onFocusedField([](auto* field) { field->copy(); }); });
    actions_.paste = item(edit, QStringLiteral("Paste"), QKeySequence(QStringLiteral("Ctrl+V")),
                          [] { onFocusedField([](auto* field) { field->paste(); }); });
    actions_.selectAll = item(edit, QStringLiteral("Select All"), QKeySequence(QStringLiteral("Ctrl+A")),
                              [] { onFocusedField([](auto* field) { field->selectAll(); }); });

    QMenu* recording = submenu(QStringLiteral("Recording"));
    actions_.record = item(recording, QStringLiteral("Start Recording"),
                           QKeySequence(QStringLiteral("Ctrl+R")), &AppDelegate::recordOrResume);
    actions_.pause = item(recording, QStringLiteral("Pause"), QKeySequence(QStringLiteral("Ctrl+P")),
                          &AppDelegate::pauseRecording);
    actions_.stop = item(recording, QStringLiteral("Stop Recording"), QKeySequence(QStringLiteral("Ctrl+.")),
                         &AppDelegate::stopRecording);
    actions_.marker = item(recording, QStringLiteral("Add Marker"), QKeySequence(QStringLiteral("Ctrl+B")),
                           &AppDelegate::addMarker);
    actions_.reveal = item(recording, QStringLiteral("Show Last Recording in Files"),
                           QKeySequence(QStringLiteral("Ctrl+Shift+F")), &AppDelegate::revealLastRecording);
    recording->addSeparator();
    actions_.refresh = item(recording, QStringLiteral("Refresh Sources"),
                            QKeySequence(QStringLiteral("Ctrl+Shift+L")), &AppDelegate::refreshSources);
    // Brings the items up to date as the menu opens, without relying on a status signal having
    // come before.
    connect(recording, &QMenu::aboutToShow, this, &AppDelegate::updateRecordingItems);

    QMenu* windowMenu = submenu(QStringLiteral("Window"));
    actions_.minimize =
        item(windowMenu, QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), [this] {
            if (window_)
                window_->showMinimized();
        });
    // This sends an ordinary close event, so eventFilter turns it into a quit request.
    actions_.close =
        item(windowMenu, QStringLiteral("Close"), QKeySequence(QStringLiteral("Ctrl+W")), [this] {
            if (window_)
                window_->close();
        });
    windowMenu->addSeparator();
    actions_.showWindow =
        item(windowMenu, kName, QKeySequence(QStringLiteral("Ctrl+0")), &AppDelegate::showMainWindow);
}

void AppDelegate::updateRecordingItems() {
    // buildMainMenu sets the items together, so a null record means there are none yet.
    if (!actions_.record)
        return;
    using State = AudioRecorderManager::State;
    const State state = recorder_->state();
    const bool paused = state == State::paused;
    actions_.record->setText(paused ? QStringLiteral("Resume Recording") : QStringLiteral("Start Recording"));
    // Idle and paused are the two states in which recordOrResume acts. When paused, this item and
    // the pause item both resume the take.
    actions_.record->setEnabled(state == State::idle || paused);
    actions_.pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    actions_.pause->setEnabled(recorder_->hasActiveTake());
    actions_.stop->setEnabled(recorder_->hasActiveTake());
    actions_.marker->setEnabled(recorder_->hasActiveTake());
    actions_.reveal->setEnabled(recorder_->lastRecordingPath().has_value());
}

// Depends only on a text field having the focus, not on whether there is something to undo, copy
// or paste.
void AppDelegate::updateEditItems() {
    const bool field = focusedTextField() != nullptr;
    for (QAction* action :
         {actions_.undo, actions_.redo, actions_.cut, actions_.copy, actions_.paste, actions_.selectAll})
        if (action)
            action->setEnabled(field);
}

// ---- menu actions

void AppDelegate::showAbout() {
    QMessageBox::about(window_, QStringLiteral("About MAVOLIN"),
                       QStringLiteral("<p><b>MAVOLIN</b></p><p>Version %1</p>"
                                      "<p>Records any application's sound, or a microphone, into a file.</p>")
                           .arg(QStringLiteral(MAVOLIN_VERSION)));
}

void AppDelegate::openSettings() {
    // Creates the window and its panel if needed; without a panel showPanelSettings does nothing.
    showMainWindow();
    showPanelSettings();
}

void AppDelegate::recordOrResume() {
    using State = AudioRecorderManager::State;
    // Once leaving has begun the recorder is shutting down, so no take may start or resume.
    if (quitting_)
        return;
    switch (recorder_->state()) {
    case State::idle:
        recorder_->start(*settings_, *catalog_);
        break;
    case State::paused:
        recorder_->resume();
        break;
    // Without a default case, compiler warnings can point out a state that is added later and not
    // handled here.
    case State::starting:
    case State::recording:
    case State::stopping:
        break;
    }
}

void AppDelegate::pauseRecording() {
    using State = AudioRecorderManager::State;
    // A toggle. In the other states it does nothing, even if the item is enabled, since that
    // follows hasActiveTake and not the state.
    if (recorder_->state() == State::paused)
        recorder_->resume();
    else if (recorder_->state() == State::recording)
        recorder_->pause();
}

void AppDelegate::stopRecording() {
    recorder_->stop();
}

void AppDelegate::addMarker() {
    recorder_->addMarker();
}

void AppDelegate::revealLastRecording() {
    recorder_->revealLastRecording();
}

void AppDelegate::refreshSources() {
    // The refresh can be awaited, but nothing here depends on its end.
    catalog_->refresh();
}

QCoro::Task<> AppDelegate::monitorOnceListed() {
    // Suspending does not keep this object alive. The guarded pointer turns null if it is deleted
    // meanwhile, and is tested before a member is touched.
    QPointer<AppDelegate> self(this);
    // The first monitor is of the source the server confirms, not of one that
    // only looked present in the listing the window opened with.
    co_await catalog_->refresh();
    // A quit may have begun during the refresh; monitoring must not start again then.
    if (self && !quitting_)
        recorder_->updateMonitoring();
}

// ---- the way out

void AppDelegate::requestQuit() {
    // quitting_ is never reset, so the shutdown is started once however many requests come.
    if (quitting_) {
        RLog::write("quit requested again: still finishing");
        return;
    }
    quitting_ = true;
    RLog::write(recorder_->hasActiveTake() ? "quit requested: finishing the take first" : "quit requested");
    // Returns at the first suspension, or after the whole way out if the shutdown had nothing to
    // wait for.
    finishAndQuit();
}

QCoro::Task<> AppDelegate::finishAndQuit() {
    QPointer<AppDelegate> self(this);
    co_await recorder_->shutdown();
    if (!self)
        co_return;
    RLog::write("quitting");
    saveFrame();
    // Must come before terminate: quitting closes the window again, and eventFilter has to let
    // that close through.
    mayClose_ = true;
    env_.terminate();
}

void AppDelegate::finishTakeForSessionEnd(QSessionManager&) {
    using State = AudioRecorderManager::State;
    const State state = recorder_->state();
    // Nothing is under way, so the session may end at once. Idle while quitting still goes on, as
    // the shutdown may not have finished.
    if (state == State::idle && !quitting_)
        return;
    // The session manager waits for this answer: give it once the file is whole.
    requestQuit();
    // The shutdown finished inside requestQuit, so there is nothing to wait for.
    if (mayClose_)
        return;
    // A nested loop holds back the answer while events are still handled, which the suspended
    // shutdown needs in order to continue.
    QEventLoop wait;
    QPointer<QEventLoop> waiting(&wait);
    auto stopWaiting = connect(&recorder_->status(), &RecorderStatus::stateChanged, &wait, [this, waiting] {
        if (waiting && recorder_->state() == AudioRecorderManager::State::idle)
            waiting->quit();
    });
    // Tested after connecting: if the recorder is idle by now, the awaited signal may already have
    // passed and the loop would not end.
    if (recorder_->state() != State::idle)
        wait.exec();
    disconnect(stopWaiting);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Closing the window quits; it closes for good only once the take is finished.
    if (event->type() == QEvent::Close && !mayClose_ && watched == window_) {
        // Ignoring the event keeps the window open, and returning true keeps it from the window's
        // own handler, which would accept it.
        event->ignore();
        requestQuit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace mavolin
