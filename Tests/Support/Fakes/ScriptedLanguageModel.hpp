#pragma once
// A language model whose answers the test writes: each respond() takes the next answer (a record, or an error to
// throw) and keeps the request it was given. Safe to call from a background thread.
#include "HarbinodePlatform/Desktop/LanguageModel.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace harbinode::testing {

class ScriptedLanguageModel final : public LanguageModel {
public:
    struct Failure {
        std::string message;
    };
    using Answer = std::variant<Json, Failure>;

    explicit ScriptedLanguageModel(std::string name = "Scripted model", bool available = true)
        : name_(std::move(name)), available_(available) {}

    std::string name() const override { return name_; }
    bool isAvailable() const override { return available_; }
    Json respond(const LanguageModelRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty()) throw std::runtime_error("no answer scripted");
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        if (auto* failure = std::get_if<Failure>(&answer)) throw std::runtime_error(failure->message);
        return std::get<Json>(answer);
    }

    void answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<LanguageModelRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::string name_;
    bool available_;
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<LanguageModelRequest> requests_;
};

}  // namespace harbinode::testing
