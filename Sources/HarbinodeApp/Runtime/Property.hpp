#pragma once
// Observable state of the app's models. A model keeps each property in one of these; views and tests
// subscribe. Writes happen on the main thread only (see MainThread.hpp), so listeners run there too.
//
//   Property<std::optional<std::string>> progress;          // notifies only when the value changes
//   AlwaysNotifyingProperty<std::optional<PendingAction>> pending;  // notifies on every write
//   Subscription s = progress.subscribe([&] { redraw(progress.get()); });
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace harbinode {

// Ends a listener's subscription when destroyed; safe to outlive what it subscribed to.
class Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> listeners, std::uint64_t id)
        : listeners_(std::move(listeners)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            listeners_ = std::move(other.listeners_);
            id_ = other.id_;
            other.listeners_.reset();
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto listeners = listeners_.lock()) listeners->erase(id_);
        listeners_.reset();
    }

private:
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> listeners_;
    std::uint64_t id_ = 0;
};

// A list of listeners told "something changed".
class ChangeSignal {
public:
    Subscription subscribe(std::function<void()> listener) {
        const std::uint64_t id = nextID_++;
        listeners_->emplace(id, std::move(listener));
        return Subscription(listeners_, id);
    }

    // Listeners added or removed by a listener take effect from the next notification on.
    void notify() const {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> current(listeners_->begin(), listeners_->end());
        for (auto& [id, listener] : current)
            if (listeners_->count(id)) listener();
    }

private:
    std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> listeners_ =
        std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
    std::uint64_t nextID_ = 1;
};

enum class NotifyWhen { changed, always };

// Holds a value; a write of an equal value is stored without telling anyone, so repeated loads redraw nothing.
template <typename T, NotifyWhen When = NotifyWhen::changed>
class Property {
public:
    Property() = default;
    explicit Property(T initial) : value_(std::move(initial)) {}

    const T& get() const { return value_; }

    // Returns whether the listeners were told. They see the new value.
    bool set(T value) {
        if constexpr (When == NotifyWhen::changed) {
            if (value_ == value) return false;
        }
        value_ = std::move(value);
        changed_.notify();
        return true;
    }

    // Changes the value in place (a long list need not be copied to grow by one) and tells the listeners.
    template <typename Change>
    void update(Change change) {
        change(value_);
        changed_.notify();
    }

    Subscription subscribe(std::function<void()> listener) { return changed_.subscribe(std::move(listener)); }

private:
    T value_{};
    ChangeSignal changed_;
};

// For state whose every write matters to its readers even when equal (the pending action).
template <typename T>
using AlwaysNotifyingProperty = Property<T, NotifyWhen::always>;

}  // namespace harbinode
