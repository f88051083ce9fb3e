#pragma once
// A failure of a network thread's own (a handler that threw), told where its owner wants it: one line, "<what>:
// <description>", to `report`, or to standard error when there is none or the report itself fails.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace harbinode {

// The failure's own description (what() of a std::exception), or `otherwise` for anything else thrown.
std::string failureText(const std::exception_ptr& failure, std::string_view otherwise = "an unknown failure");

void reportFailure(const std::function<void(const std::string& line)>& report, const std::string& what,
                   std::exception_ptr failure);

}  // namespace harbinode
