#pragma once
// Shared by the message fuzzers: what decodes must write and read back as the same value.
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstdlib>

namespace harbinode {

template <class Message>
void expectJsonRoundTrip(const Json& json) {
    try {
        const Message message = Message::fromJson(json);
        if (!(Message::fromJson(parseJson(writeJson(message.toJson()))) == message)) std::abort();
    } catch (const JsonDecodeError&) {
    }
}

}  // namespace harbinode
