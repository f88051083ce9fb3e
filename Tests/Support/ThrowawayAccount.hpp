#pragma once
// A login account of one test's own, for worker files that must not be seen by other tests (the shared
// account's home is used by every sshd test on this machine): a unique name, "*" as its password (no password
// login, yet not locked, so sshd without PAM accepts keys), /bin/sh, and a home /home/<name> (0700) owned by
// it. Removed with its home at the end. Needs root.
#include "HarbinodePlatform/Process.hpp"
#include "Support/SshdServer.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbinode::testing {

// Why such an account cannot be made here, or absent when it can.
std::optional<std::string> throwawayAccountUnavailableReason();

class ThrowawayAccount {
public:
    // The name is `prefix` and 12 random hex digits. Throws std::runtime_error.
    explicit ThrowawayAccount(const std::string& prefix = "hbn-");
    ~ThrowawayAccount();
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    const TestAccount& account() const { return account_; }
    const std::string& name() const { return account_.name; }
    const std::string& home() const { return account_.home; }
    std::string path(const std::string& relative) const { return account_.home + "/" + relative; }

    // Writes a file in the home, making missing folders (0700), all owned by the account.
    void writeOwned(const std::string& relative, const std::string& contents, unsigned mode = 0600) const;
    // Gives everything under the home to the account, as if it had written it itself.
    void takeOwnership() const;
    // Empties the home (the home itself stays).
    void clearHome() const;

    // setpriv as the account, then the program and its arguments: for ProcessRequest.
    std::vector<std::string> runAs(const std::string& program) const;
    // Runs the program as the account with exactly this environment; 20 s at most; standard error captured.
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment, const std::string& input = {}) const;

private:
    TestAccount account_;
};

}  // namespace harbinode::testing
