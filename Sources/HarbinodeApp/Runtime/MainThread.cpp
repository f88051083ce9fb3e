#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodePlatform/Network/FailureReport.hpp"

#include <QCoreApplication>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace harbinode {

namespace {

// ThreadSanitizer cannot see the locks inside Qt's event queue and thread pool, so each hand-off through them is
// announced to it: what the sending thread wrote before is then known to come before what the receiver reads.
#if defined(__SANITIZE_THREAD__)
void handOver(void* token) { __tsan_release(token); }
void takeOver(void* token) { __tsan_acquire(token); }
#else
void handOver(void*) {}
void takeOver(void*) {}
#endif

// A queued call that announces its hand-off from its final place inside Qt's queued event, once that is built.
// Qt may destroy the call on the sending thread after it ran, or on the main thread unrun, so it is handed back
// after running and taken over again by its destruction.
class QueuedCall {
public:
    explicit QueuedCall(std::function<void()> run) : run_(std::move(run)) {}
    QueuedCall(QueuedCall&& other) noexcept : run_(std::move(other.run_)) { handOver(this); }
    QueuedCall(const QueuedCall&) = delete;
    ~QueuedCall() { takeOver(this); }
    void operator()() {
        takeOver(this);
        run_();
        handOver(this);
    }

private:
    std::function<void()> run_;
};

class BackgroundJob final : public QRunnable {
public:
    explicit BackgroundJob(std::function<void()> work) : work_(std::move(work)) {}
    void run() override {
        takeOver(this);
        work_();
    }

private:
    std::function<void()> work_;
};

}  // namespace

std::string describeFailure(const std::exception_ptr& failure) {
    return failureText(failure, "An unknown error occurred.");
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
    QMetaObject::invokeMethod(app, QueuedCall([guard, hasContext, work = std::move(work)] {
                                  if (hasContext && !guard) return;
                                  work();
                              }),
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
    auto* job = new BackgroundJob(std::move(work));  // the pool deletes it once run
    handOver(job);
    pool->start(job);
}

}  // namespace detail
}  // namespace harbinode
