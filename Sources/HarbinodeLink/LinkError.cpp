/*
 * Builds the refusal text for a relay host, quoting the refused value through
 * visibleControlCharacters so the owner can recognise it.
 */
#include "HarbinodeLink/LinkError.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

std::string invalidRelayHostText(const std::string& host) {
    return "The relay host \u201C" + visibleControlCharacters(host) +
           "\u201D is not a host name (letters, digits, \".\" and \"-\"): check ~/.harbinode/relay-host.";
}

}  // namespace harbinode
