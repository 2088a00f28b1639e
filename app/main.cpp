#include "app/AppDelegate.h"
#include "core/AppIdentity.h"
#include "diagnostics/DebugTools.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // Everything below, diagnostics included, relies on running on the process's first thread.
    if (gettid() != getpid()) {
        std::fprintf(stderr, "MAVOLIN must start on the main thread\n");
        std::abort();
    }

    std::vector<std::string> arguments(argv, argv + argc);
    if (mavolin::DebugTools::handle(arguments)) {
        std::fflush(stdout);
        // Exit at once: a diagnostic has finished its files and reports.
        std::_Exit(0);
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName("MAVOLIN");
    QApplication::setApplicationName("MAVOLIN");
    QApplication::setDesktopFileName(QString::fromUtf8(mavolin::kAppIdentifier.data()));
    QApplication::setQuitOnLastWindowClosed(true);
    mavolin::AppDelegate delegate;
    return app.exec();
}
