#include "HarbinodeApp/Runtime/MainThread.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace harbinode {

std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(QObject* context, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // no loop will ever run it
    QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    // Posted to the application object, which lives as long as the loop; the context is checked on arrival.
    QMetaObject::invokeMethod(
        app,
        [guard, hasContext, work = std::move(work)] {
            if (hasContext && !guard) return;
            work();
        },
        Qt::QueuedConnection);
}

namespace detail {

void startBackground(std::function<void()> work) {
    // Most background jobs wait on the network or a child, so the pool is wider than the core count:
    // asking every node for its load at once must not queue behind two cores.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    pool->start(std::move(work));
}

}  // namespace detail
}  // namespace harbinode
