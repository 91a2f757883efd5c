// Comparing texts with the ASCII letters A-Z read as a-z (the database's
// NOCASE rule; shortcut names).
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace velm::commands {

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace velm::commands
