// The translation services, in their fixed order: openai, gemini, qwen,
// seed, mock. JSON text and display text are the same.
//
// Usage:
//   velm::write_provider_kind_field(obj, "provider", kind);   // "provider":"qwen"
//   velm::fmt_provider_kind(kind);                            // "qwen"
//   auto kind = velm::deserialize_credential_provider(value); // all five texts
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

enum class ProviderKind : std::uint8_t { openai, gemini, qwen, seed, mock };

inline constexpr std::array<std::string_view, 5> kProviderKindTexts = {"openai", "gemini", "qwen",
                                                                       "seed", "mock"};

// Empty for a value outside the enumeration (a byte read unchecked).
constexpr std::string_view fmt_provider_kind(ProviderKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kProviderKindTexts.size() ? kProviderKindTexts[index] : std::string_view();
}

void write_provider_kind_field(json::ObjectWriter& object, std::string_view key, ProviderKind kind);
// The kind's text, or null when there is none.
void write_optional_provider_kind_field(json::ObjectWriter& object, std::string_view key,
                                        std::optional<ProviderKind> kind);

// The "id" of a credential input: any of the five texts, "mock" included.
json::ReadResult<ProviderKind> deserialize_credential_provider(const boost::json::value& v);

}  // namespace velm
