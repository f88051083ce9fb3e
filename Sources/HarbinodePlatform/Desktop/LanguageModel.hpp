#pragma once
// A language model on this computer that fills a given record from a short request (guided generation).
// No such model exists on Linux: the app's model reports itself unavailable and its callers fall back to
// their own rules. Tests script one.
#include "HarbinodePlatform/Values/Json.hpp"

#include <stdexcept>
#include <string>

namespace harbinode {

struct LanguageModelRequest {
    std::string instructions;  // what the session is told before the request
    std::string prompt;        // the request, as the person wrote it
    // The record to fill, as a JSON Schema object: "properties" in order, each with "type", "description"
    // and for a closed choice "enum".
    Json schema;
    bool includeSchemaInPrompt = true;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    // Who read a request, as the owner sees it.
    virtual std::string name() const = 0;
    virtual bool isAvailable() const = 0;
    // One new session with the instructions and no tools, default generation options; returns the generated
    // record (a JSON object). Throws on any failure. Blocks while the model works; callable from any thread.
    virtual Json respond(const LanguageModelRequest& request) = 0;
};

class LanguageModelUnavailable : public std::runtime_error {
public:
    LanguageModelUnavailable() : std::runtime_error("The language model is not available on this computer.") {}
};

// Linux has no on-device model.
class UnavailableLanguageModel final : public LanguageModel {
public:
    std::string name() const override { return "none"; }
    bool isAvailable() const override { return false; }
    Json respond(const LanguageModelRequest&) override { throw LanguageModelUnavailable(); }
};

}  // namespace harbinode
