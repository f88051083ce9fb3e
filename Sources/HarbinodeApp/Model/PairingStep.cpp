#include "HarbinodeApp/Model/PairingStep.hpp"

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

}  // namespace harbinode
