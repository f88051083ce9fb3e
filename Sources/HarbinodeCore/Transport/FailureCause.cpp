/*
 * Reduces a caught failure to a short clause that fits inside another sentence.
 */
#include "HarbinodeCore/Transport/FailureCause.hpp"

#include <stdexcept>

namespace harbinode {

namespace {

// Its first sentence, as the clause of another.
std::string asCause(std::string text) {
    // A full stop ends the sentence only with a blank after it, so "relay.example" stays whole.
    if (const std::size_t end = text.find(". "); end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    // "The", not "SSH" or "TLS".
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string failureCause(const std::exception_ptr& failure) {
    if (!failure) return "an error that carries no description";
    try {
        // Handlers are tried in order, so a carried cause wins over the what() of the same
        // exception.
        std::rethrow_exception(failure);
    } catch (const FailureCause& caused) {
        return caused.cause();
    } catch (const std::exception& error) {
        return asCause(error.what());
    } catch (...) {
    }
    return "an error that carries no description";
}

}  // namespace harbinode
