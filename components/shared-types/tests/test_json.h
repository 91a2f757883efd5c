// Helpers shared by the tests of the domain types.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm::testing {

inline boost::json::value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The error text of a read, or "<read>" when it succeeded.
template <class T>
std::string error_of(const json::ReadResult<T>& r) {
  return r ? std::string("<read>") : r.error().message;
}

// Writes one field with `write(object)` into an object and returns the text.
template <class F>
std::string object_text(F&& write) {
  std::string out;
  json::ObjectWriter object(out);
  write(object);
  object.close();
  return out;
}

}  // namespace velm::testing
