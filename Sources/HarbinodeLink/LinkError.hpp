#pragma once
// The link module's input error: a rendezvous value that breaks its rule.
#include <exception>

namespace harbinode {

class LinkError : public std::exception {
public:
    enum class Kind { invalidInput };

    explicit LinkError(Kind kind = Kind::invalidInput) noexcept : kind_(kind) {}
    static LinkError invalidInput() noexcept { return LinkError(Kind::invalidInput); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;  // the generic description with the case number
    bool operator==(const LinkError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace harbinode
