// Kinetra's window tests run on the offscreen platform unless told
// otherwise. With LW_UI_XVFB=1 they run on the xcb platform against an Xvfb
// server this process starts for itself, where message boxes and focus
// behave as on an operator's screen.
#include "../../support/xvfb.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

int main(int argc, char** argv)
{
    testsupport::Xvfb xvfb;
    QString config;
    if (qEnvironmentVariable("LW_UI_XVFB") == QLatin1String("1")) {
        if (!xvfb.Start("1920x1200x24")) {
            fprintf(stderr, "Xvfb did not start (is the xvfb package installed?)\n");
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        // A screen as large as an operator's: mouse events off the screen
        // are dropped, and the whole window must be reachable.
        config = QDir::temp().filePath(QString("kinetra-offscreen-%1.json").arg(::getpid()));
        QFile file(config);
        if (file.open(QIODevice::WriteOnly))
            file.write(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1920, "height": 1200,
                           "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        file.close();
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if (platform.isEmpty() || platform == "offscreen")
            qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!config.isEmpty())
        QFile::remove(config);
    return result;
}
