/*
 * Renders a duration in the largest unit it fills at least once, falling back to plain
 * nanoseconds, which also covers zero and negative values.
 */
#include "kit/describe.h"

#include <fmt/format.h>

namespace velm::providers {

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  auto with_unit = [](long long whole, long long frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // Padding keeps the leading zeros: 1'050'000'000 ns has frac 50'000'000, padded to
      // "050000000" and trimmed to give "1.05s".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.' + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_unit(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace velm::providers
