#pragma once
// Collects a machine manifest by running the diagnostic script on this machine through /bin/zsh, or on
// another one through /usr/bin/ssh, and parsing the tab-separated lines it prints.
#include "HarbinodeCore/Fleet/MachineManifest.hpp"
#include "HarbinodeCore/Fleet/ToolCatalog.hpp"
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class ProcessRunner;

class ManifestError : public std::exception {
public:
    enum class Kind { commandFailed, malformedOutput, invalidHost };

    static ManifestError commandFailed(std::string text) { return ManifestError(Kind::commandFailed, std::move(text)); }
    static ManifestError malformedOutput(std::string text) { return ManifestError(Kind::malformedOutput, std::move(text)); }
    static ManifestError invalidHost() { return ManifestError(Kind::invalidHost, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }  // empty for invalidHost
    const char* what() const noexcept override;                 // the description shown to the user
    std::string description() const { return what(); }

    bool operator==(const ManifestError& other) const noexcept { return kind_ == other.kind_ && text_ == other.text_; }

private:
    ManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

inline constexpr const char* kManifestInvalidHostDescription =
    "Host must be a simple SSH destination without whitespace or shell metacharacters.";

class ManifestCollector {
public:
    using Clock = std::function<Timestamp()>;

    // `clock` stamps each manifest's generatedAt.
    ManifestCollector(ProcessRunner& runner, std::vector<ToolDescriptor> catalog, SSHProgram ssh, Clock clock);

    // /bin/zsh -lc <script>. Throws ManifestError or ProcessStartError. Blocks until the shell exits.
    MachineManifest local() const;
    // <ssh> -o BatchMode=yes -o ConnectTimeout=8 -o IdentitiesOnly=yes <host> <script>. A host outside
    // ^[A-Za-z0-9_.@:-]+$ or beginning with "-" is refused (invalidHost) before anything runs.
    MachineManifest remote(const std::string& host) const;

    std::string diagnosticScript() const { return diagnosticScript(catalog_); }
    static std::string diagnosticScript(const std::vector<ToolDescriptor>& catalog);

    // Runs the argument list (the first element is the program). Standard output, read whole and kept only
    // when it is valid UTF-8, on exit status 0; otherwise commandFailed with standard error trimmed, or
    // "diagnostic command failed" when standard error is empty.
    std::string run(const std::vector<std::string>& arguments) const;

    MachineManifest parse(std::string_view output) const { return parse(output, catalog_.size(), clock_()); }
    // Throws malformedOutput for a short tool line, or when host, os or arch is missing or empty or the
    // number of tool lines differs from the catalog's.
    static MachineManifest parse(std::string_view output, std::size_t catalogSize, Timestamp generatedAt);

    static bool isValidHost(std::string_view host);

private:
    ProcessRunner& runner_;
    std::vector<ToolDescriptor> catalog_;
    SSHProgram ssh_;
    Clock clock_;
};

}  // namespace harbinode
