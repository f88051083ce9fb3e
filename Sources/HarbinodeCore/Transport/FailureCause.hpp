#pragma once
// A failed call to a worker in a few words, beside the error's full text, for a line that has room for the
// cause only ("build-box did not answer (2 of 6: the relay at relay.example refused the connection)").
#include <exception>
#include <string>
#include <utility>

namespace harbinode {

class FailureCause {
public:
    explicit FailureCause(std::string cause) : cause_(std::move(cause)) {}
    virtual ~FailureCause() = default;
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

// An Error that also carries its cause; callers still catch it as an Error.
template <class Error>
class CausedError : public Error, public FailureCause {
public:
    CausedError(Error error, std::string cause) : Error(std::move(error)), FailureCause(std::move(cause)) {}
};

template <class Error>
[[noreturn]] void throwWithCause(Error error, std::string cause) {
    throw CausedError<Error>(std::move(error), std::move(cause));
}

// The cause a failure carries; else the first sentence of its own text without its full stop, a capital that
// opens a word lowered ("The worker did not answer in time." gives "the worker did not answer in time").
std::string failureCause(const std::exception_ptr& failure);

}  // namespace harbinode
