#pragma once
// A process runner that starts nothing: it keeps every request and answers with a result set by the test.
#include "HarbinodePlatform/System/Process.hpp"

#include <vector>

namespace harbinode::testing {

class RecordingProcessRunner : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override {
        requests.push_back(request);
        return result;
    }

    static ProcessResult exited(int status, std::string output = {}, std::string errorOutput = {}) {
        ProcessResult result;
        result.launched = true;
        result.exited = true;
        result.exitStatus = status;
        result.output = std::move(output);
        result.errorOutput = std::move(errorOutput);
        return result;
    }

    std::vector<ProcessRequest> requests;
    ProcessResult result = exited(0);
};

}  // namespace harbinode::testing
