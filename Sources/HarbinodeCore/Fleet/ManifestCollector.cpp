/*
 * Builds one shell script from the tool catalog, runs it locally or over ssh, and turns the
 * tab-separated lines it prints into a MachineManifest. local and remote differ just in the
 * argument list they give to run, which returns standard output or throws; parse then reads that
 * text. Script and parser depend on each other: the script prints one tool line per catalog
 * command, found or not, and parse refuses a different count.
 */
#include "HarbinodeCore/Fleet/ManifestCollector.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <limits>
#include <optional>

namespace harbinode {

namespace {

// The script runs under zsh here and under the remote account's shell, often a POSIX sh. The tool loop sits
// in a function because zsh ties "path" to PATH: there a hidden local "path" keeps the loop from replacing
// the search path with the first tool it finds.
constexpr std::string_view kScriptHead = R"SCRIPT(set -u
harbinode_diagnose() {
  if [ -n "${ZSH_VERSION:-}" ]; then typeset -h path; fi
  PATH="$HOME/Harbinode/tools/local/bin:$HOME/Harbinode/tools/local/node/bin:$HOME/Harbinode/tools/local/npm/bin:$PATH"
  export PATH
  host="$(scutil --get ComputerName 2>/dev/null || hostname 2>/dev/null)"
  printf 'host\t%s\n' "$host"
  os="$(sw_vers -productVersion 2>/dev/null || uname -s)"
  printf 'os\t%s\n' "$os"
  printf 'arch\t%s\n' "$(uname -m)"
  disk_kb="$(df -k / 2>/dev/null | awk 'NR == 2 { print $4 }')"
  if [ -n "$disk_kb" ]; then printf 'disk_kb\t%s\n' "$disk_kb"; fi
  for tool in )SCRIPT";

// Tries the search path, then the Harbinode tool folder, then fixed application paths for
// xcodebuild and ghostty; the first hit wins. A tool that is not found still prints its line, with
// 0 and two empty fields, to keep the five fields and the line count that parse demands. The text
// stops inside the case statement, ready for the branches from caseLine.
constexpr std::string_view kScriptMiddle = R"SCRIPT(; do
    path="$(command -v "$tool" 2>/dev/null || true)"
    if [ -z "$path" ] && [ -x "$HOME/Harbinode/tools/local/bin/$tool" ]; then
      path="$HOME/Harbinode/tools/local/bin/$tool"
    fi
    if [ -z "$path" ] && [ "$tool" = xcodebuild ]; then
      for candidate in /Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild /Applications/Xcode-beta.app/Contents/Developer/usr/bin/xcodebuild; do
        if [ -z "$path" ] && [ -x "$candidate" ]; then path="$candidate"; fi
      done
    fi
    if [ -z "$path" ] && [ "$tool" = ghostty ] && [ -x /Applications/Ghostty.app/Contents/MacOS/Ghostty ]; then
      path=/Applications/Ghostty.app/Contents/MacOS/Ghostty
    fi
    if [ -z "$path" ]; then
      printf 'tool\t%s\t0\t\t\n' "$tool"
      continue
    fi
    version=""
    case "$tool" in
)SCRIPT";

// Opens with a line break because diagnosticScript adds none after the last case branch.
constexpr std::string_view kScriptTail = R"SCRIPT(
    esac
    printf 'tool\t%s\t1\t%s\t%s\n' "$tool" "$path" "$version"
  done
}
harbinode_diagnose
)SCRIPT";

// The raw strings begin with the parenthesis that closes the shell pattern. The command goes
// unquoted into this pattern and into the loop list, so it must be one plain shell word; a space
// would split it into two loop items.
std::string caseLine(const ToolDescriptor& entry) {
    std::string line = "      " + entry.command;
    if (entry.probe == "xcodebuild") {
        // Runs the path that was found and not the bare name, as xcodebuild may have been found
        // outside the search path.
        line += R"LINE() version="$("$path" -version 2>/dev/null | head -1 || true)" ;;)LINE";
    } else if (entry.probe == "simctl") {
        line += R"LINE() version="$(xcrun simctl help 2>/dev/null | head -1 || true)" ;;)LINE";
    } else {
        line += R"LINE() version="$("$tool" version 2>/dev/null | head -1 || "$tool" --version 2>/dev/null | head -1 || true)" ;;)LINE";
    }
    return line;
}

std::string utf8OrEmpty(const std::string& bytes) { return repairUtf8(bytes) == bytes ? bytes : std::string(); }

// Keeps empty fields, so n tabs give n + 1 fields and the result has at least one.
// "tool\tgit\t0\t\t" yields tool, git, 0 and two empty fields. The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// A decimal integer times 1024; absent when the text is none or the product does not fit in 64 bits.
std::optional<std::int64_t> kilobytesToBytes(std::string_view text) {
    const auto value = parseDecimalInteger(text);
    if (!value) return std::nullopt;
    // Compares before multiplying, because signed overflow is undefined. The largest accepted
    // count is 9007199254740991; one more, times 1024, would be 2^63, just past the 64-bit
    // maximum.
    if (*value > std::numeric_limits<std::int64_t>::max() / 1024 || *value < std::numeric_limits<std::int64_t>::min() / 1024) {
        return std::nullopt;
    }
    return *value * 1024;
}

}  // namespace

const char* ManifestError::what() const noexcept {
    if (kind_ == Kind::invalidHost) return kManifestInvalidHostDescription;
    return text_.c_str();
}

ManifestCollector::ManifestCollector(ProcessRunner& runner, std::vector<ToolDescriptor> catalog, SSHProgram ssh,
                                     Clock clock)
    : runner_(runner), catalog_(std::move(catalog)), ssh_(std::move(ssh)), clock_(std::move(clock)) {}

std::string ManifestCollector::diagnosticScript(const std::vector<ToolDescriptor>& catalog) {
    std::string script(kScriptHead);
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (i > 0) script += ' ';
        script += catalog[i].command;
    }
    script += kScriptMiddle;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (i > 0) script += '\n';
        script += caseLine(catalog[i]);
    }
    script += kScriptTail;
    return script;
}

bool ManifestCollector::isValidHost(std::string_view host) {
    // A leading hyphen is refused although the pattern allows hyphens, because ssh would read such
    // a host as an option.
    return !host.empty() && host.front() != '-' && matchesWholePattern(host, "^[A-Za-z0-9_.@:-]+$");
}

std::string ManifestCollector::run(const std::vector<std::string>& arguments) const {
    if (arguments.empty()) throw ProcessStartError("No program to start.");
    ProcessRequest request;
    request.executable = arguments.front();
    request.arguments.assign(arguments.begin() + 1, arguments.end());
    request.stdoutMode = StdoutMode::capture;
    request.stderrMode = StderrMode::capture;  // drained alongside standard output, kept apart
    request.outputLimit = std::numeric_limits<std::size_t>::max();
    const ProcessResult result = runner_.run(request);
    if (!result.launched) throw ProcessStartError(result.launchError);
    // A process that did not exit normally counts as failed. Output that is not valid UTF-8 comes
    // back empty, which parse then reports as malformedOutput.
    if (result.exited && result.exitStatus == 0) return utf8OrEmpty(result.output);
    const std::string errorText = utf8OrEmpty(result.errorOutput);
    if (errorText.empty()) throw ManifestError::commandFailed("diagnostic command failed");
    throw ManifestError::commandFailed(trimWhitespaceAndNewlines(errorText));
}

MachineManifest ManifestCollector::local() const { return parse(run({"/bin/zsh", "-lc", diagnosticScript()})); }

MachineManifest ManifestCollector::remote(const std::string& host) const {
    if (!isValidHost(host)) throw ManifestError::invalidHost();
    std::vector<std::string> arguments{ssh_.executable};
    arguments.insert(arguments.end(), ssh_.leadingArguments.begin(), ssh_.leadingArguments.end());
    // ssh takes the first argument after its options as the host and the rest as the remote
    // command, so the order matters. BatchMode makes it fail where it would otherwise wait for a
    // password.
    arguments.insert(arguments.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "IdentitiesOnly=yes", host,
                                       diagnosticScript()});
    return parse(run(arguments));
}

MachineManifest ManifestCollector::parse(std::string_view output, std::size_t catalogSize, Timestamp generatedAt) {
    std::string host;
    std::string os;
    std::string architecture;
    std::optional<std::int64_t> diskBytes;
    std::vector<ToolObservation> tools;
    for (std::string_view line : nonEmptyLines(output)) {
        const std::vector<std::string_view> fields = tabFields(line);
        const std::string_view kind = fields.front();
        // A line without a tab reads as "unknown" and passes the final check, while "host"
        // followed by a tab and nothing else gives an empty value and fails it. Kinds not listed
        // below are skipped.
        const std::string value = fields.size() > 1 ? std::string(fields[1]) : std::string("unknown");
        if (kind == "host") {
            host = value;
        } else if (kind == "os") {
            os = value;
        } else if (kind == "arch") {
            architecture = value;
        } else if (kind == "disk_kb") {
            if (fields.size() > 1) {
                if (auto bytes = kilobytesToBytes(fields[1])) diskBytes = bytes;
            }
        } else if (kind == "tool") {
            if (fields.size() < 5) throw ManifestError::malformedOutput(std::string(line));
            ToolObservation tool;
            tool.name = std::string(fields[1]);
            tool.available = fields[2] == "1";
            if (!fields[3].empty()) tool.path = std::string(fields[3]);
            if (!fields[4].empty()) tool.version = std::string(fields[4]);
            tools.push_back(std::move(tool));
        }
    }
    if (host.empty() || os.empty() || architecture.empty() || tools.size() != catalogSize) {
        throw ManifestError::malformedOutput("diagnostic output did not contain the required fields");
    }
    // Derived first, because architecture is moved away in the next statement.
    std::string appleIntelligence = MachineManifest::appleIntelligenceFor(architecture);
    return MachineManifest(kManifestSchemaVersion, std::move(host), std::move(os), std::move(architecture), diskBytes,
                           std::move(tools), std::move(appleIntelligence), generatedAt);
}

}  // namespace harbinode
