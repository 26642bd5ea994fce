// Window tests run on the offscreen platform unless told otherwise, so they
// need no display, also when CTest lists them. With LW_UI_XVFB=1 they run on
// the xcb platform against an Xvfb server this process starts for itself:
// focus changes and drop-downs behave there as on an operator's screen.
#include "../../support/xvfb.h"

#include "users.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testsupport::Xvfb xvfb;
    if (qEnvironmentVariable("LW_UI_XVFB") == QLatin1String("1")) {
        if (!xvfb.Start()) {
            fprintf(stderr, "Xvfb did not start (is the xvfb package installed?)\n");
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Argon2id's smallest cost: the same rules, a fast suite.
    lumetra::SetPasswordHashCostForTesting(1, 8192);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
