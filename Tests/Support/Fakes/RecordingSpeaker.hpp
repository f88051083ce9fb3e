#pragma once
// A speaker that writes down what it was asked to say.
#include "HarbinodePlatform/Desktop/Speaker.hpp"

#include <string>
#include <vector>

namespace harbinode::testing {

class RecordingSpeaker final : public Speaker {
public:
    void speak(const std::string& text) override { calls.push_back("speak:" + text); }
    void stop() override { calls.push_back("stop"); }

    std::vector<std::string> calls;  // "speak:<text>" or "stop", in order
};

}  // namespace harbinode::testing
