#include "velm/velm-providers/provider_error.h"

#include <array>
#include <utility>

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Length of the UTF-8 sequence starting at `i`; a malformed lead or a
// truncated sequence counts as one byte.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max_chars) {
    pos += utf8_length_at(text, pos);
    ++count;
  }
  std::string out(text.substr(0, pos));
  if (pos < text.size()) out += "\u2026";
  return out;
}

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
