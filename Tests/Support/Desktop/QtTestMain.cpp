// The test programs of the app and the desktop platform need a Qt application on the main thread, as the app
// has one: QtDBus replies, queued calls and fonts go through it; the app's widgets need a widgets application.
// No display: the offscreen platform. Like the other test programs' main (Tests/Support/Main), it ends once every
// network loop a test left behind has ended.
#ifdef HARBINODE_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    harbinode::AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::seconds(10));
    return status;
}
