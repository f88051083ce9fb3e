// The test programs of the app and the desktop platform need a Qt application on the main thread, as the app
// has one: QtDBus replies, queued calls and fonts go through it; the app's widgets need a widgets application.
// No display: the offscreen platform.
#ifdef HARBINODE_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
