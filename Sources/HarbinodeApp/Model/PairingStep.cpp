/*
 * Sorts pairing steps into running and resting ones, takes the note out of the two endings that
 * carry one, and words a failed relay connection for the owner.
 */
#include "HarbinodeApp/Model/PairingStep.hpp"

#include "HarbinodePlatform/Network/NetworkError.hpp"

namespace harbinode {

bool PairingStep::inProgress() const {
    switch (kind()) {
        case Kind::connecting:
        case Kind::showingCode:
        case Kind::confirmCheck:
        case Kind::approveCapabilities:
            return true;
        case Kind::idle:
        case Kind::finished:
        case Kind::failed:
            return false;
    }
    return false;
}

std::string PairingStep::note() const {
    if (const auto* done = as<Finished>()) return done->message;
    if (const auto* failure = as<Failed>()) return failure->message;
    return {};
}

std::optional<std::string> relayUnreachable(const std::exception_ptr& failure, const std::string& host) {
    if (!failure) return std::nullopt;
    // Rethrowing is how the type held by an exception_ptr is found. Only a failed or timed-out
    // connection gives the sentence; other kinds and other exception types end at nullopt.
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
        if (error.kind() == NetworkError::Kind::connectionFailed || error.kind() == NetworkError::Kind::timedOut)
            return "Couldn't reach the relay at " + host + ".";
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace harbinode
