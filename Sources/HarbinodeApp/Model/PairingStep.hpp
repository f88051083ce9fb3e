#pragma once
// Where one side of a pairing screen stands: the Mac pairing's add and take sides and the iPhone pairing all
// show one of these. Steps in progress show their step view; resting steps show the start controls and a note.
//
//   if (const auto* check = step.as<PairingStep::ConfirmCheck>()) show(check->number, check->otherName);
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harbinode {

class PairingStep {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // Joining the relay, or waiting for the worker's answer.
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    // The code this side shows, "ABCD-EFGH", while it waits for the other side.
    struct ShowingCode {
        std::string code;
        bool operator==(const ShowingCode&) const = default;
    };
    // The owner compares the six digits with the other side's screen.
    struct ConfirmCheck {
        std::string number;
        std::string otherName;
        bool operator==(const ConfirmCheck&) const = default;
    };
    // The owner allows or declines what the other side asks for.
    struct ApproveCapabilities {
        std::string otherName;
        std::vector<std::string> capabilities;
        bool operator==(const ApproveCapabilities&) const = default;
    };
    struct Finished {
        std::string message;
        bool operator==(const Finished&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Idle, Connecting, ShowingCode, ConfirmCheck, ApproveCapabilities, Finished, Failed>;
    // In the order of Value's alternatives.
    enum class Kind { idle, connecting, showingCode, confirmCheck, approveCapabilities, finished, failed };

    PairingStep() = default;  // idle
    explicit PairingStep(Value value) : value_(std::move(value)) {}

    static PairingStep idle() { return PairingStep(Idle{}); }
    static PairingStep connecting() { return PairingStep(Connecting{}); }
    static PairingStep showingCode(std::string code) { return PairingStep(ShowingCode{std::move(code)}); }
    static PairingStep confirmCheck(std::string number, std::string otherName) {
        return PairingStep(ConfirmCheck{std::move(number), std::move(otherName)});
    }
    static PairingStep approveCapabilities(std::string otherName, std::vector<std::string> capabilities) {
        return PairingStep(ApproveCapabilities{std::move(otherName), std::move(capabilities)});
    }
    static PairingStep finished(std::string message) { return PairingStep(Finished{std::move(message)}); }
    static PairingStep failed(std::string message) { return PairingStep(Failed{std::move(message)}); }
    // Either side's ending when the owner says the check numbers differ.
    static PairingStep numbersDiffered() {
        return failed("Stopped, and nothing was paired. Start again with a new code. If the numbers differ again, "
                      "someone else may be on the connection.");
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }

    // connecting, showingCode, confirmCheck and approveCapabilities; idle, finished and failed rest.
    bool inProgress() const;
    // The note of a finished or failed step; empty for the others.
    std::string note() const;

    // The same case with equal values (capability lists element by element, in order).
    bool operator==(const PairingStep&) const = default;

private:
    Value value_;
};

// "Couldn't reach the relay at <host>." when `failure` is a connection to the relay that could not be made (refused,
// no route, timed out): then the code is not at fault. Absent for any other failure.
std::optional<std::string> relayUnreachable(const std::exception_ptr& failure, const std::string& host);

}  // namespace harbinode
