/*
 * Turns the text tmux prints into panes, sessions and captured lines. Pane listings and identity
 * probes are read strictly: a missing or malformed field refuses the whole output. Session
 * listings are read leniently, skipping lines that do not fit. Captured text is not interpreted,
 * only split and cut to the newest lines. Both pane readers build their pane through
 * paneFromFields, so an observed pane carries an index and an id, which the later comparison with
 * a requested pane builds on.
 */
#include "HarbinodeCore/Tmux/TmuxObservationParser.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <map>

namespace harbinode {
namespace {

// Tab-separated "key=value" fields, split at the first "="; later keys replace earlier ones.
std::map<std::string, std::string, std::less<>> paneFieldMap(std::string_view line) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos
                                                                                          : tab - start);
        const std::size_t equals = field.find('=');
        // A field without "=" is dropped. An empty value is kept, so "dead=" is present but empty,
        // and "path=/a=b" yields "/a=b" because only the first "=" splits.
        if (equals != std::string_view::npos) {
            fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Blank-separated tokens, each cut once at "=" with empty pieces dropped ("a==b" gives a and =b).
std::map<std::string, std::string, std::less<>> sessionFieldMap(std::string_view line) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t blank = line.find(' ', start);
        // The last token has no blank after it; using the line's size as its end also pushes start
        // past the end and stops the loop.
        if (blank == std::string_view::npos) blank = line.size();
        std::string_view token = line.substr(start, blank - start);
        start = blank + 1;
        // Leading "=" signs are skipped, so "=a=b" reads as a and b. Repeated blanks give empty
        // tokens, which leave here too.
        const std::size_t first = token.find_first_not_of('=');
        if (first == std::string_view::npos) continue;
        token.remove_prefix(first);
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = token.substr(0, equals);
        const std::string_view value = token.substr(equals + 1);
        // An empty value counts as a missing field, unlike in paneFieldMap, so "attached=" makes
        // parseSessions skip the line.
        if (value.empty()) continue;
        fields[std::string(key)] = std::string(value);
    }
    return fields;
}

// The reference points into the map and is valid only as long as the map is. refuse() must not
// return, because the next line dereferences the iterator.
const std::string& requireField(const std::map<std::string, std::string, std::less<>>& fields,
                                std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end()) refuse();
    return found->second;
}

std::int64_t nonNegativeField(const std::string& value) {
    const auto number = parseDecimalInteger(value);
    if (!number || *number < 0) refuse();
    return *number;
}

std::int64_t paneIDField(const std::string& value) {
    // The empty test must come first, since front() on an empty string is undefined. "%12" gives
    // 12, while "12" and "%-3" are refused.
    if (value.empty() || value.front() != '%') refuse();
    return nonNegativeField(value.substr(1));
}

// An empty value means false, "0" and "1" mean what they say, and another number such as "2" is
// refused.
bool flagField(const std::string& value) {
    if (value.empty()) return false;
    const auto number = parseDecimalInteger(value);
    if (!number || (*number != 0 && *number != 1)) refuse();
    return *number == 1;
}

TmuxPane paneFromFields(const std::map<std::string, std::string, std::less<>>& fields) {
    TmuxSessionID session(requireField(fields, "session"));
    TmuxWindowID window(requireField(fields, "window"));
    const std::int64_t index = nonNegativeField(requireField(fields, "index"));
    const std::int64_t id = paneIDField(requireField(fields, "id"));
    return TmuxPane(std::move(session), std::move(window), TmuxPaneIndex(index), TmuxPaneID(id));
}

}  // namespace

TmuxPaneTopology TmuxObservationParser::parsePanes(std::string_view output) {
    std::vector<TmuxPaneSnapshot> panes;
    for (const std::string_view line : nonEmptyLines(output)) {
        const auto fields = paneFieldMap(line);
        TmuxPane pane = paneFromFields(fields);
        const bool isActive = flagField(requireField(fields, "active"));
        const bool isDead = flagField(requireField(fields, "dead"));
        std::string directory = requireField(fields, "path");
        std::string command = requireField(fields, "command");
        // The id is copied out before the pane is moved into the snapshot, because braces evaluate
        // left to right and the pane would already be moved from. paneFromFields has filled it, so
        // the dereference holds.
        const TmuxPaneID id = *pane.id();
        panes.push_back(TmuxPaneSnapshot{std::move(pane), id, isActive, isDead, std::move(directory), std::move(command)});
    }
    // A listing without a single pane is refused, whereas parseSessions returns an empty topology
    // for empty output.
    if (panes.empty()) refuse();
    return TmuxPaneTopology(std::move(panes));
}

TmuxPane TmuxObservationParser::parsePaneIdentity(std::string_view output) {
    const auto lines = nonEmptyLines(output);
    // A probe must name exactly one pane; no line and two lines are both refused.
    if (lines.size() != 1) refuse();
    return paneFromFields(paneFieldMap(lines.front()));
}

bool TmuxObservationParser::matches(const TmuxPane& observed, const TmuxPane& requested) {
    return observed == requested;
}

// A request with an id must equal the observed pane as a whole. Without one, session and window
// must agree, and the index only if it was requested: observed index 2 fits a request without
// index, but not one for index 1.
bool TmuxObservationParser::identifies(const TmuxPane& observed, const TmuxPane& requested) {
    if (requested.id()) return matches(observed, requested);
    return observed.session() == requested.session() && observed.window() == requested.window() &&
           (!requested.index() || observed.index() == requested.index());
}

TmuxPaneOutput TmuxObservationParser::parsePaneOutput(std::string_view output, const TmuxPane& pane,
                                                      TmuxCaptureLineLimit limit, bool wasTruncated) {
    // Only one final line feed is removed, so blank lines of the pane survive: "a\n\n" gives "a"
    // and "". Empty output gives one empty line.
    if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = output.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.emplace_back(output.substr(start));
            break;
        }
        lines.emplace_back(output.substr(start, feed - start));
        start = feed + 1;
    }
    const auto keep = static_cast<std::size_t>(limit.value());
    // Lines are dropped from the front, keeping the newest: with a limit of 3, five lines lose
    // their first two.
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
    return TmuxPaneOutput{pane, std::move(lines), wasTruncated};
}

TmuxTopology TmuxTopologyParser::parseSessions(std::string_view output) {
    std::vector<TmuxSessionSnapshot> sessions;
    for (const std::string_view line : nonEmptyLines(output)) {
        const auto fields = sessionFieldMap(line);
        const auto session = fields.find("session");
        const auto windows = fields.find("windows");
        const auto attached = fields.find("attached");
        if (session == fields.end() || windows == fields.end() || attached == fields.end()) continue;
        // The name is tested before a TmuxSessionID is built from it, so an unsuitable name costs
        // only its own line.
        if (!isSafeTmuxName(session->second)) continue;
        const auto windowCount = parseDecimalInteger(windows->second);
        const auto attachedCount = parseDecimalInteger(attached->second);
        if (!windowCount || !attachedCount) continue;
        // The attached field is a count, so 2 becomes true and 0 false.
        sessions.push_back(TmuxSessionSnapshot{TmuxSessionID(session->second), *windowCount, *attachedCount != 0});
    }
    return TmuxTopology(std::move(sessions));
}

}  // namespace harbinode
