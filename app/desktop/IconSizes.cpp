// Build-time step: scales the rendered 1024 px application icon down to the
// sizes of the hicolor icon theme.
//
//   mavolin_icon_sizes SOURCE.png OUTPUT_DIR SIZE...
// writes OUTPUT_DIR/SIZExSIZE/apps/<identifier>.png for every SIZE.
#include "core/AppIdentity.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

// Returns 2 for bad arguments and 1 for trouble with files. It stops at the first failure, so
// sizes written before that stay.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE.png OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir output(QString::fromLocal8Bit(argv[2]));
    const QString fileName = QString::fromUtf8(mavolin::kAppIdentifier.data()) + QStringLiteral(".png");
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        // Sizes above the source's width are refused: with 1024 px, 1024 passes and 2048 does not.
        // Text such as 48x48 is no number and fails as well.
        if (!ok || size <= 0 || size > source.width()) {
            std::fprintf(stderr, "bad size %s\n", argv[i]);
            return 2;
        }
        // Both places take the same number: 48 gives 48x48/apps.
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!output.mkpath(folder)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(output.filePath(folder)));
            return 1;
        }
        // A source that is not square keeps its shape, so 1024 x 512 scaled to 48 gives 48 x 24.
        const QImage scaled = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QString path = output.filePath(folder + QLatin1Char('/') + fileName);
        if (!scaled.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
