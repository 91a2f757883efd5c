#pragma once
// Reading helpers on top of the shared typed JSON readers.

#include <velm/shared-types/json_read.h>
#include <velm/velm-store/error.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

// A JSON array whose every element goes through Reader; null is refused.
template <auto Reader>
auto read_array(const boost::json::value& v)
    -> json::ReadResult<std::vector<typename decltype(Reader(v))::value_type>> {
  using T = typename decltype(Reader(v))::value_type;
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.get_array().size());
  for (const auto& element : v.get_array()) {
    auto item = Reader(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Logs a stored line that cannot be read; the read that met it goes on
// without it, so that one damaged row does not hide its whole meeting.
void log_unreadable_segment(std::string_view meeting_id, std::int64_t seq, std::string_view error);

inline StoreError serialization_error(const json::ReadError& error) { return StoreError::serialization(error.message); }

}  // namespace velm::store
