#pragma once

// Helpers of the diagnostic forms ("Name { field: value }") that providers
// and their configuration print; they never carry a secret.

#include <chrono>
#include <string>
#include <string_view>

namespace velm::providers {

// A duration the way diagnostics show it: "10s", "1.5s", "250ms".
std::string format_duration(std::chrono::nanoseconds d);

// `text` in double quotes, with '"' and '\' escaped.
inline void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "None", or "Some(" + the handle's own form + ")".
template <class Handle>
void append_optional_handle(std::string& out, const Handle* handle) {
  if (handle == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  handle->describe(out);
  out += ')';
}

}  // namespace velm::providers
