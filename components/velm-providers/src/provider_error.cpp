/*
 * Turns what a provider reports as a failure into a ProviderError, a kind plus a readable message.
 * One classifier takes an error object, the other a WebSocket close frame; each searches a
 * lower-cased copy of the text in a fixed order, and the first match sets the kind. The message
 * keeps its original case, and the prefix for the kind is added only when the error is displayed.
 */
#include "velm/velm-providers/provider_error.h"

#include <array>
#include <utility>

#include "kit/text.h"

namespace velm::providers {

std::string_view ProviderError::prefix(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::Auth: return "authentication failed: ";
    case ProviderErrorKind::NotConfigured: return "provider not configured: missing ";
    case ProviderErrorKind::RateLimited: return "rate limited: ";
    case ProviderErrorKind::Network: return "network error: ";
    case ProviderErrorKind::Protocol: return "protocol error: ";
    case ProviderErrorKind::Unsupported: return "unsupported: ";
    case ProviderErrorKind::SessionEnded: return "session ended by provider: ";
  }
  // Reached only for a value that no case names.
  return "network error: ";
}

std::string ProviderError::display() const {
  std::string out(prefix(kind));
  out += message;
  return out;
}

std::ostream& operator<<(std::ostream& out, const ProviderError& error) {
  return out << error.display();
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Builds "type/code: message (param name)", leaving out an absent or empty code and an absent
// param. Type server_error with no code and the message "boom" gives "server_error: boom" and the
// kind Network.
ProviderError classify_openai_error(const OpenAiErrorInput& detail) {
  std::string message = detail.type;
  if (detail.code && !detail.code->empty()) {
    message += '/';
    message += *detail.code;
  }
  message += ": ";
  message += detail.message;
  if (detail.param) {
    message += " (param ";
    message += *detail.param;
    message += ')';
  }
  // The search covers the whole built message, param included, so a word in the human-readable
  // part can decide the kind. The order of the tests matters: a text with both "quota" and
  // "expired" is RateLimited, not SessionEnded.
  const std::string text = ascii_lower(message);
  const std::string param = ascii_lower(detail.param.value_or(""));
  const std::string_view type = detail.type;

  using K = ProviderErrorKind;
  K kind = K::Protocol;
  if (contains(text, "api_key") || contains(text, "auth") || type == "authentication_error") {
    kind = K::Auth;
  } else if (contains(text, "rate_limit") || contains(text, "quota") || type == "rate_limit_error") {
    kind = K::RateLimited;
  } else if (contains(text, "expired") || contains(text, "session_limit")) {
    kind = K::SessionEnded;
  } else if (contains(param, "language") || contains(text, "unsupported")) {
    kind = K::Unsupported;
  } else if (type == "server_error") {
    kind = K::Network;
  }
  return ProviderError{kind, std::move(message)};
}

namespace {

// Scanned from the top, so an earlier entry wins when a reason holds several. Entries must be
// lower case, because the reason is lower-cased before the search.
constexpr std::array<std::pair<std::string_view, ProviderErrorKind>, 15> kCloseKeywords{{
    {"api key", ProviderErrorKind::Auth},
    {"api_key", ProviderErrorKind::Auth},
    {"unauthorized", ProviderErrorKind::Auth},
    {"unauthenticated", ProviderErrorKind::Auth},
    {"permission", ProviderErrorKind::Auth},
    {"credential", ProviderErrorKind::Auth},
    {"quota", ProviderErrorKind::RateLimited},
    {"rate limit", ProviderErrorKind::RateLimited},
    {"resource_exhausted", ProviderErrorKind::RateLimited},
    {"resource exhausted", ProviderErrorKind::RateLimited},
    {"too many", ProviderErrorKind::RateLimited},
    {"not found", ProviderErrorKind::Unsupported},
    {"not supported", ProviderErrorKind::Unsupported},
    {"unsupported", ProviderErrorKind::Unsupported},
    {"is not available", ProviderErrorKind::Unsupported},
}};

ProviderErrorKind kind_of_close_code(std::uint16_t code) {
  using K = ProviderErrorKind;
  switch (code) {
    case 1000:
    case 1001: return K::SessionEnded;
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009: return K::Protocol;
    case 1013: return K::RateLimited;
    default: return K::Network;  // 1004-1006, 1010-1012 and every other code
  }
}

}  // namespace

// Words in the reason outrank the code: 1008 with the reason "Quota exceeded" is RateLimited,
// though 1008 alone is Protocol. The search uses the full reason, so a keyword beyond the cut made
// for the message still counts.
ProviderError classify_provider_error(const CloseFrameInput& frame) {
  std::string message = "close code " + std::to_string(frame.code);
  if (!frame.reason.empty()) {
    message += ": ";
    message += cut_chars(frame.reason, 300);
  }
  const std::string reason = ascii_lower(frame.reason);
  for (const auto& [keyword, kind] : kCloseKeywords) {
    if (contains(reason, keyword)) return ProviderError{kind, std::move(message)};
  }
  return ProviderError{kind_of_close_code(frame.code), std::move(message)};
}

}  // namespace velm::providers
