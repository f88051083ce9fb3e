/*
 * Turns a caught exception into text by rethrowing it and catching it by type, then passes a line
 * to a callback or standard error.
 */
#include "HarbinodePlatform/Network/FailureReport.hpp"

#include <cstdio>
#include <stdexcept>

namespace harbinode {

// `failure` must hold an exception, as rethrowing a null pointer is undefined.
std::string failureText(const std::exception_ptr& failure, std::string_view otherwise) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

void reportFailure(const std::function<void(const std::string& line)>& report, const std::string& what,
                   std::exception_ptr failure) {
    std::string line = what;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        line += std::string(": ") + error.what();
    } catch (...) {
        line += ".";
    }
    // A report that returns normally ends the function here; an empty or throwing one falls
    // through to standard error.
    try {
        if (report) return report(line);
    } catch (...) {
        // A report that fails has nowhere else to go but standard error.
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace harbinode
