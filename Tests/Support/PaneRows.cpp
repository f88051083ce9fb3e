/*
 * Lays lines out as pane rows by walking each one character by character and counting columns.
 */
#include "Support/PaneRows.hpp"

namespace harbinode::testing {

std::vector<std::string> paneRows(const std::vector<std::string>& lines, std::size_t width) {
    std::vector<std::string> rows;
    for (const std::string& line : lines) {
        std::string row;
        std::size_t column = 0;
        const auto endRow = [&] {
            // For a row of blanks only, find gives npos, and npos + 1 is 0, so the whole row is
            // erased.
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(row);
            row.clear();
            column = 0;
        };
        for (std::size_t i = 0; i < line.size();) {
            // Wraps only when another character follows: at width 4, "abcd" stays one row and
            // "abcde" makes two.
            if (column == width) endRow();
            if (line[i] == '\t') {
                const std::size_t stop = (column / 8 + 1) * 8;
                row.append(stop - column, ' ');
                column = stop;
                ++i;
                continue;
            }
            const auto lead = static_cast<unsigned char>(line[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            row.append(line, i, length);
            ++column;
            i += length;
        }
        endRow();
    }
    return rows;
}

}  // namespace harbinode::testing
