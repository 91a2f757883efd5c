// The strict and lenient JSON readers on any text. Beyond "no crash": the
// two agree wherever the strict one accepts, the strict one refuses more
// only for a repeated key, and every string and number read writes back
// (with our writer) to a text that reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

#include "fuzz_check.h"

namespace {

namespace bj = boost::json;
namespace vj = velm::json;

void check_written_back(const bj::value& v) {
  std::string text;
  switch (v.kind()) {
    case bj::kind::string: {
      const auto& s = v.get_string();
      vj::append_string(text, std::string_view(s.data(), s.size()));
      auto back = vj::parse_strict(text);
      VELM_FUZZ_CHECK(back && *back == v);
      return;
    }
    case bj::kind::double_:
    case bj::kind::int64:
    case bj::kind::uint64: {
      if (auto d = vj::read_f64(v)) {
        vj::append_f64(text, *d);
        auto back = vj::parse_strict(text);
        VELM_FUZZ_CHECK(back && vj::read_f64(*back) == d);
      }
      if (auto f = vj::read_f32(v)) {
        text.clear();
        vj::append_f32(text, *f);
        auto back = vj::parse_strict(text);
        VELM_FUZZ_CHECK(back && vj::read_f32(*back) == f);
      }
      if (auto u = vj::read_u64(v)) {
        text.clear();
        vj::append_u64(text, *u);
        auto back = vj::parse_strict(text);
        VELM_FUZZ_CHECK(back && vj::read_u64(*back) == u);
      }
      if (auto i = vj::read_i64(v)) {
        text.clear();
        vj::append_i64(text, *i);
        auto back = vj::parse_strict(text);
        VELM_FUZZ_CHECK(back && vj::read_i64(*back) == i);
      }
      return;
    }
    case bj::kind::array:
      for (const auto& item : v.get_array()) check_written_back(item);
      return;
    case bj::kind::object:
      for (const auto& member : v.get_object()) check_written_back(member.value());
      return;
    case bj::kind::null:
    case bj::kind::bool_:
      (void)vj::describe(v);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = vj::parse(text);
  auto strict = vj::parse_strict(text);
  if (strict) {
    VELM_FUZZ_CHECK(lenient && *lenient == *strict);
    check_written_back(*strict);
  } else {
    // A repeated key is found as the strict reader reaches it, possibly
    // before a syntax error further on.
    bool repeated = strict.error().message.starts_with("duplicate field `");
    VELM_FUZZ_CHECK(repeated || (!lenient && strict.error() == lenient.error()));
  }
  return 0;
}
