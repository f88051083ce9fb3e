#pragma once
// The app's threading rule: every model is owned by the main thread, the one that runs the Qt event loop
// (in tests, the loop the test drives). Slow work (SSH, child processes, the survey of all nodes) runs on
// background threads and hands its result back with a queued call; the main thread then writes the model.
//
//   runInBackground(model, [node] { return connection.loadReport(); },
//                   [model](BackgroundResult<NodeLoadReport> r) { if (r.succeeded()) model->show(r.value()); });
#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace harbinode {

// True on the thread that owns the QCoreApplication.
bool isMainThread();

// Queues `work` to run on the main thread's loop; dropped when `context` is gone by then (null: no context).
// A background thread passes null and checks a guard made on the main thread, as runInBackground does.
void runOnMainThread(QObject* context, std::function<void()> work);

// The text of a failure handed back from the background: the exception's own text, else a fixed one.
std::string describeFailure(const std::exception_ptr& failure);

namespace detail {
// Runs on a pool meant for blocking work (SSH, child processes): many threads, mostly waiting.
void startBackground(std::function<void()> work);
}  // namespace detail

// What a background job produced: its value, or the exception it threw.
template <typename T>
class BackgroundResult {
public:
    static BackgroundResult success(T value) { return BackgroundResult(std::move(value), nullptr); }
    static BackgroundResult failure(std::exception_ptr error) { return BackgroundResult(std::nullopt, error); }

    bool succeeded() const { return value_.has_value(); }
    // The value, or the job's exception rethrown.
    const T& value() const {
        if (!value_) std::rethrow_exception(error_);
        return *value_;
    }
    T& value() {
        if (!value_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const { return error_; }

private:
    BackgroundResult(std::optional<T> value, std::exception_ptr error) : value_(std::move(value)), error_(error) {}
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class BackgroundResult<void> {
public:
    static BackgroundResult success() { return BackgroundResult(nullptr); }
    static BackgroundResult failure(std::exception_ptr error) { return BackgroundResult(error); }
    bool succeeded() const { return !error_; }
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }
    std::exception_ptr error() const { return error_; }

private:
    explicit BackgroundResult(std::exception_ptr error) : error_(error) {}
    std::exception_ptr error_;
};

// Runs `work` off the main thread, then `done(BackgroundResult<R>)` on the main thread, unless `owner` was
// destroyed meanwhile. Call from the main thread. `work` must not touch models.
template <typename Work, typename Done>
void runInBackground(QObject* owner, Work work, Done done) {
    using R = std::invoke_result_t<Work&>;
    QPointer<QObject> guard(owner);
    detail::startBackground([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = [&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    return BackgroundResult<void>::success();
                } else {
                    return BackgroundResult<R>::success(work());
                }
            } catch (...) {
                return BackgroundResult<R>::failure(std::current_exception());
            }
        }();
        runOnMainThread(nullptr, [guard, done = std::move(done), result = std::move(result)]() mutable {
            if (guard) done(std::move(result));
        });
    });
}

}  // namespace harbinode
