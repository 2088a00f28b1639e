#include "app/AppDelegate.h"
#include "control/TerminationSignals.h"
#include "core/Allocator.h"
#include "core/AppIdentity.h"
#include "diagnostics/DebugTools.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const kNoDisplayMessage =
    "MAVOLIN needs a graphical desktop session (X11 or Wayland), but none was found. Start it from "
    "your desktop, or set DISPLAY or WAYLAND_DISPLAY.\n";

// Whether the environment names a display the windowing plugins could reach.
// A platform chosen by hand that needs no display (offscreen, vnc) is trusted.
bool displayNamed() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// While the windowing plugin starts, Qt's messages are held back: a display
// that cannot be reached ends in our one clear message (with Qt's reasons
// after it) instead of an abort.
QtMessageHandler previousHandler = nullptr;
bool platformStarting = false;
std::string heldText;

void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!platformStarting) {
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    if (type == QtFatalMsg) {
        std::fputs(kNoDisplayMessage, stderr);
        if (!heldText.empty())
            std::fprintf(stderr, "Details:\n%s", heldText.c_str());
        std::fprintf(stderr, "  %s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    heldText += "  " + message.toLocal8Bit().toStdString() + "\n";
}

} // namespace

int main(int argc, char** argv) {
    // Everything below, diagnostics included, relies on running on the process's first thread.
    if (gettid() != getpid()) {
        std::fprintf(stderr, "MAVOLIN must start on the main thread\n");
        std::abort();
    }
    mavolin::keepFreedMemoryForReuse();

    std::vector<std::string> arguments(argv, argv + argc);
    if (mavolin::DebugTools::handle(arguments)) {
        std::fflush(stdout);
        // Exit at once: a diagnostic has finished its files and reports.
        std::_Exit(0);
    }

    if (!displayNamed()) {
        std::fputs(kNoDisplayMessage, stderr);
        return 1;
    }

    previousHandler = qInstallMessageHandler(&startupMessageHandler);
    platformStarting = true;
    QApplication app(argc, argv);
    platformStarting = false;
    // What Qt said while starting, now that it did start.
    if (!heldText.empty())
        std::fputs(heldText.c_str(), stderr);
    heldText.clear();

    QApplication::setOrganizationName("MAVOLIN");
    QApplication::setApplicationName("MAVOLIN");
    QApplication::setApplicationVersion(QStringLiteral(MAVOLIN_VERSION));
    QApplication::setDesktopFileName(QString::fromUtf8(mavolin::kAppIdentifier.data()));
    QApplication::setQuitOnLastWindowClosed(true);

    mavolin::AppDelegate delegate;
    mavolin::TerminationSignals terminationSignals({SIGTERM, SIGINT, SIGHUP});
    QObject::connect(&terminationSignals, &mavolin::TerminationSignals::received, &delegate,
                     &mavolin::AppDelegate::requestQuit);
    return app.exec();
}
