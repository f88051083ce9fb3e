/*
 * Turns the calling thread's Qt event loop for a bounded time, either polling a condition between
 * short slices of event processing or sleeping inside one real QEventLoop until a timer quits it.
 */
#include "Support/Desktop/EventLoop.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <thread>

namespace harbinode::testing {

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // A last look, as the condition may have come true since the loop tested it.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void runEventsFor(std::chrono::milliseconds duration) {
    // The condition never holds, so only the deadline ends the wait.
    runEventsUntil([] { return false; }, duration);
}

void runEventLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace harbinode::testing
