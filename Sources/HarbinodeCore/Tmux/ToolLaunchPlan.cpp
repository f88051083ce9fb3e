/*
 * Validates a tool launch once, in the constructor, and then renders it as one shell line whose
 * fields are quoted but not escaped, which holds only because of those checks. With an exit-status
 * token the line runs the program under bash, which prints a closing report; reportedExitStatus
 * later finds that report in captured pane rows by the same token, file name and wording. The
 * printf format and the texts the reader looks for must therefore change together. Plans read from
 * JSON pass through the same constructor.
 */
#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <string_view>

namespace harbinode {
namespace {

// Absolute, bounded, and nothing a shell would read inside single quotes or around them.
// Control characters (tab included) are refused too: the line is typed into a live shell.
bool passesLaunchPathRule(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    // This limit counts graphemes, so a path with accented letters may hold more than 400 bytes;
    // the argument limit counts bytes.
    if (graphemeCount(text) > ToolLaunchPlan::kMaximumPathLength) return false;
    if (containsControlCharacter(text)) return false;
    return text.find_first_of("'\"`$;&|<>") == std::string_view::npos;
}

// An allow-list instead of a list of refusals: a blank, quote, glob or backslash is not on it.
// Bytes of 0x80 and above match no range either, so an argument is plain ASCII.
bool passesArgumentRule(std::string_view text) {
    if (text.empty() || text.size() > ToolLaunchPlan::kMaximumArgumentLength) return false;
    for (unsigned char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             std::string_view("._:/=@+,-").find(static_cast<char>(c)) != std::string_view::npos;
        if (!allowed) return false;
    }
    return true;
}

// Hex digits hold no blank, bracket or comma, so the token reads back unchanged from the report,
// where it stands between "(" and "," and blanks are dropped.
bool passesExitStatusTokenRule(std::string_view text) {
    if (text.size() < ToolLaunchPlan::kShortestExitStatusToken || text.size() > ToolLaunchPlan::kLongestExitStatusToken) {
        return false;
    }
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// At least two characters, the first a lower-case letter: "swift" passes, while "s", "7zip" and
// "Git" do not.
bool passesToolIDRule(std::string_view text) {
    if (text.size() < 2) return false;
    if (!(text.front() >= 'a' && text.front() <= 'z')) return false;
    for (unsigned char c : text.substr(1)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

// The checks read the members, since the parameters have been moved from by then. A broken rule
// throws out of the constructor, so no plan exists with an unchecked field.
ToolLaunchPlan::ToolLaunchPlan(std::string toolID, std::string executable, std::vector<std::string> searchPaths,
                               std::vector<std::string> arguments, AccessLevel requestedAccess,
                               std::optional<std::string> exitStatusToken)
    : toolID_(std::move(toolID)),
      executable_(std::move(executable)),
      searchPaths_(std::move(searchPaths)),
      arguments_(std::move(arguments)),
      requestedAccess_(requestedAccess),
      exitStatusToken_(std::move(exitStatusToken)) {
    if (!passesToolIDRule(toolID_)) refuse();
    if (!passesLaunchPathRule(executable_)) refuse();
    // Without a folder the rendered line would set an empty PATH for the program.
    if (searchPaths_.empty()) refuse();
    for (const auto& path : searchPaths_) {
        if (!passesLaunchPathRule(path)) refuse();
    }
    // A plan starts a program, so a level ordered below execute cannot ask for one; this relies on
    // the order of AccessLevel.
    if (requestedAccess_ < AccessLevel::execute) refuse();
    if (arguments_.size() > kMaximumArguments) refuse();
    for (const auto& argument : arguments_) {
        if (!passesArgumentRule(argument)) refuse();
    }
    if (exitStatusToken_ && !passesExitStatusTokenRule(*exitStatusToken_)) refuse();
    // bash runs under the program's file name, and a name that begins with "-" would make it a login shell.
    if (exitStatusToken_ && executable_[executable_.rfind('/') + 1] == '-') refuse();
}

namespace {

// Words in single quotes only, without "!" and without a backslash before a quote or a backslash: the line means
// the same to sh, bash, zsh, fish and tcsh. The outer bash takes the program's file name ("${2##*/}"); the inner one runs the program, keeps Ctrl-C
// from ending itself (the program still gets it), and reports. COLUMNS is bash's own, set once the program ended.
constexpr std::string_view kReportingBash = "'/bin/bash' '-c' 'exec -a \"${2##*/}\" /bin/bash -c \"$0\" \"$@\"' "
                                            "'trap : INT; \"$@\"; s=$?; printf \"%s exited with status %s (%s, %s columns)\\n\" "
                                            "\"${1##*/}\" \"$s\" \"$0\" \"$COLUMNS\"'";
// These words repeat the ones in the printf format above; if only one of the two changes, no
// report is found any more.
constexpr std::string_view kExitedWithStatus = "exited with status";

// Applied to the pane rows and to the expected words alike, so "exited wi" on one row and "th
// status" on the next still compare equal to "exited with status".
std::string withoutReportBlanks(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        if (c != ' ' && c != '\t') kept.push_back(c);
    }
    return kept;
}

bool isReportDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Puts the PATH assignment, the optional bash wrapper, the program and its arguments in that
// order; env reads the first word as the assignment and runs what follows.
std::string ToolLaunchPlan::renderedCommand() const {
    std::string line = "env 'PATH=";
    for (std::size_t i = 0; i < searchPaths_.size(); ++i) {
        if (i > 0) line += ':';
        line += searchPaths_[i];
    }
    line += "' ";
    if (exitStatusToken_) {
        // The order of words matters. The outer bash gets the inner script as $0, the token as $1
        // and the program as $2; the inner one gets the token as $0 and the program as $1, so its
        // "$@" is the program with its arguments.
        line += kReportingBash;
        line += " '" + *exitStatusToken_ + "' ";
    }
    line += "'" + executable_ + "'";
    for (const auto& argument : arguments_) line += " '" + argument + "'";
    return line;
}

// Looks for "(token," from the end of the joined text and reads outwards from it: the status
// digits, wording and file name to the left, the width and "columns)" to the right. A candidate
// that fails in one part is passed over for an earlier one.
std::optional<ToolLaunchPlan::ReportedExitStatus> ToolLaunchPlan::reportedExitStatus(
    const std::vector<std::string>& rows) const {
    if (!exitStatusToken_) return std::nullopt;
    // A pane wraps the report at its width and drops the blank at a break: it is read with every blank left out,
    // and each row's end is kept to find where the report begins.
    std::string text;
    // Running totals of the text length without blanks: rows "ok" and "a b" give 2 and 4.
    std::vector<std::size_t> rowEnds;
    rowEnds.reserve(rows.size());
    for (const std::string& row : rows) {
        text += withoutReportBlanks(row);
        rowEnds.push_back(text.size());
    }
    // For /usr/bin/swift this is "swiftexitedwithstatus"; the file name loses its blanks too,
    // because the rows have lost theirs.
    const std::string said = withoutReportBlanks(executable_.substr(executable_.rfind('/') + 1)) + withoutReportBlanks(kExitedWithStatus);
    const std::string opening = "(" + *exitStatusToken_ + ",";
    constexpr std::string_view closing = "columns)";
    // Each step looks for a start before the current one. At 0 there is none, and at - 1 would
    // wrap round to the largest value, so the search ends there.
    for (std::size_t at = text.rfind(opening); at != std::string::npos; at = at == 0 ? std::string::npos : text.rfind(opening, at - 1)) {
        std::size_t digits = at;
        while (digits > 0 && at - digits < 4 && isReportDigit(text[digits - 1])) --digits;
        // Up to four digits are taken so that a run that is too long shows itself: "1234" is
        // refused here, not read as 234. The size comparison comes before the subtraction, which
        // would otherwise wrap.
        if (digits == at || at - digits > 3 || digits < said.size() || text.compare(digits - said.size(), said.size(), said) != 0) {
            continue;
        }
        std::size_t after = at + opening.size();
        // No digits at all is accepted, for a bash that left COLUMNS empty. At most five are
        // taken, so a sixth stands where "columns)" is expected and the candidate fails.
        const std::size_t widthStart = after;
        while (after < text.size() && after - widthStart < 5 && isReportDigit(text[after])) ++after;
        if (text.compare(after, closing.size(), closing) != 0) continue;

        ReportedExitStatus reported;
        reported.status = std::stoi(text.substr(digits, at - digits));
        // Three digits cannot overflow an int, but an exit status ends at 255, so 999 is no
        // report.
        if (reported.status > 255) continue;
        if (after > widthStart) {
            const std::size_t columns = std::stoul(text.substr(widthStart, after - widthStart));
            if (columns > 0) reported.columns = columns;
        }
        // Finds the row that holds the report's first character. A row that ends exactly at start
        // lies wholly before it, hence <=: with row ends 2 and 30 and start 2, the answer is row
        // 1. The last row end lies beyond start, so the loop stops within the list.
        const std::size_t start = digits - said.size();
        while (rowEnds[reported.row] <= start) ++reported.row;
        return reported;
    }
    return std::nullopt;
}

Json ToolLaunchPlan::toJson() const {
    Json json = Json::object();
    json["toolID"] = toolID_;
    json["executable"] = executable_;
    json["searchPaths"] = searchPaths_;
    json["arguments"] = arguments_;
    json["requestedAccess"] = std::string(rawValue(requestedAccess_));
    if (exitStatusToken_) json["exitStatusToken"] = *exitStatusToken_;
    return json;
}

ToolLaunchPlan ToolLaunchPlan::fromJson(const Json& json) {
    requireObject(json, "ToolLaunchPlan");
    std::string toolID = requireString(json, "toolID");
    std::string executable = requireString(json, "executable");
    std::vector<std::string> searchPaths = requireStringArray(json, "searchPaths");
    std::vector<std::string> arguments = requireStringArray(json, "arguments");
    AccessLevel access = AccessLevel::execute;
    if (const Json* value = optionalValue(json, "requestedAccess")) access = accessLevelFromJson(*value);
    std::optional<std::string> token;
    if (optionalValue(json, "exitStatusToken")) token = requireString(json, "exitStatusToken");
    return ToolLaunchPlan(std::move(toolID), std::move(executable), std::move(searchPaths), std::move(arguments),
                          access, std::move(token));
}

// Order counts in both lists, since PATH is searched in order and arguments are positional. The
// token is plain hex, so an ordinary comparison serves.
bool ToolLaunchPlan::operator==(const ToolLaunchPlan& other) const {
    auto sameList = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameText(a[i], b[i])) return false;
        }
        return true;
    };
    return sameText(toolID_, other.toolID_) && sameText(executable_, other.executable_) &&
           sameList(searchPaths_, other.searchPaths_) && sameList(arguments_, other.arguments_) &&
           requestedAccess_ == other.requestedAccess_ && exitStatusToken_ == other.exitStatusToken_;
}

}  // namespace harbinode
