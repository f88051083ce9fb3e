#pragma once
// Asking an outside command checker whether a command line may run. `dcg` is the one checker shipped; any
// program answering in its JSON form can stand in, and a caller may bring its own guard.
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

enum class SafetyDecision { allow, block, unavailable };

std::string_view rawValue(SafetyDecision decision);
std::optional<SafetyDecision> safetyDecisionFromRaw(std::string_view raw);

struct SafetyReceipt {
    std::string provider;
    SafetyDecision decision = SafetyDecision::unavailable;
    std::optional<std::string> ruleID;
    std::optional<std::string> explanation;
    Timestamp generatedAt = 0;

    // Absent optionals are left out; the carrier chooses the date form.
    Json toJson(DateForm dates) const;
    static SafetyReceipt fromJson(const Json& value, DateForm dates);  // throws JsonDecodeError

    bool operator==(const SafetyReceipt&) const = default;
};

class SafetyGuardError : public std::exception {
public:
    enum class Kind { unavailable, blocked };

    static SafetyGuardError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
    static SafetyGuardError blocked(std::string text) { return {Kind::blocked, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const SafetyGuardError& other) const noexcept {
        return kind_ == other.kind_ && text_ == other.text_;
    }

private:
    SafetyGuardError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
};

class SafetyGuard {
public:
    virtual ~SafetyGuard() = default;
    // A receipt, or an error of the guard (SafetyGuardError for the shipped one).
    virtual SafetyReceipt check(const std::string& command) const = 0;
};

// Runs `dcg test --format json <command>` (no shell) from the PATH of the given environment, with standard
// error on the same pipe as standard output. The checker gets at most 10 seconds and 64 KiB of output.
class DcgSafetyGuard : public SafetyGuard {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{10000};
    static constexpr std::size_t kOutputLimit = 64 * 1024;

    // The environment is where dcg is looked up, and what it runs with; the clock dates the receipts.
    DcgSafetyGuard(ProcessRunner& runner, Environment environment, const Clock& clock);

    // Allow or block; every failure to get a usable answer throws SafetyGuardError::unavailable.
    SafetyReceipt check(const std::string& command) const override;

private:
    ProcessRunner& runner_;
    Environment environment_;
    const Clock& clock_;
};

// Applies a guard to the exact tmux argument lists a command would run: each list joined by spaces, the lines
// joined by " && ".
class GuardedTmuxAdapter {
public:
    explicit GuardedTmuxAdapter(const SafetyGuard& guardProvider) : guardProvider_(guardProvider) {}

    // The guard's receipt when it allows; SafetyGuardError::blocked (its rule id, else "dcg") for any other
    // decision; the guard's own errors pass through.
    SafetyReceipt check(const TmuxCommand& command) const;

    // The text the guard is asked about.
    static std::string commandText(const TmuxCommand& command);

private:
    const SafetyGuard& guardProvider_;
};

}  // namespace harbinode
