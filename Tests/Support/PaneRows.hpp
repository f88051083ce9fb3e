#pragma once
// What a tmux pane shows for lines a program printed, as `capture-pane -p` prints its rows: a tab runs to the next
// multiple of 8, a line wider than the pane goes on in the next row, trailing blanks are dropped. Every character
// here takes one column. SwiftTestSummaryInAPane holds this against tmux itself.
#include <cstddef>
#include <string>
#include <vector>

namespace harbinode::testing {

std::vector<std::string> paneRows(const std::vector<std::string>& lines, std::size_t width);

}  // namespace harbinode::testing
