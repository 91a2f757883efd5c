// The chat-completions client that rewrites a live draft translation into
// a polished sentence.
//
//   auto config = llm_endpoint_for(vendor::OpenAI{}, key, http);
//   auto client = LlmClient::create(config);               // not configured: blank key
//   auto text = co_await client->polish(request);          // polished, or an LlmError
//
// One request per call, against an OpenAI-compatible base URL followed by
// "/chat/completions", with a bearer key that is never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velm/shared-types/language.h"
#include "velm/velm-net/http_client.h"
#include "velm/velm-runtime/wait.h"

namespace velm::llm {

enum class DashScopeRegion : std::uint8_t { mainland, international };

namespace vendor {
struct OpenAI {
  friend bool operator==(const OpenAI&, const OpenAI&) = default;
};
struct DashScope {
  DashScopeRegion region = DashScopeRegion::mainland;
  friend bool operator==(const DashScope&, const DashScope&) = default;
};
struct Gemini {
  friend bool operator==(const Gemini&, const Gemini&) = default;
};
}  // namespace vendor

// Decides the default base URL and model, and whether the request carries
// "reasoning_effort".
using LlmVendor = std::variant<vendor::OpenAI, vendor::DashScope, vendor::Gemini>;

// One endpoint choice.
struct LlmConfig {
  std::string base_url;  // OpenAI-compatible API base, without "/chat/completions"
  std::string model;
  std::string api_key;  // secret: never logged
  LlmVendor vendor;
  std::shared_ptr<net::HttpClient> http;  // the application's shared client
};

// The vendor's default base URL and model, with `api_key` and `http`.
LlmConfig llm_endpoint_for(const LlmVendor& vendor, std::string api_key, std::shared_ptr<net::HttpClient> http);

struct LlmError {
  enum class Kind : std::uint8_t { http, status, unexpected_response, not_configured };
  Kind kind = Kind::not_configured;
  std::uint16_t status = 0;  // status only
  std::string text;          // http: the transport's description; status: the body; unexpected: the reason

  static LlmError http_error(std::string description) { return {Kind::http, 0, std::move(description)}; }
  static LlmError status_error(std::uint16_t status, std::string body) { return {Kind::status, status, std::move(body)}; }
  static LlmError unexpected(std::string reason) { return {Kind::unexpected_response, 0, std::move(reason)}; }
  static LlmError not_configured() { return {}; }

  // "http: ...", "status 401: ...", "unexpected response: ...", "not configured".
  std::string display() const;
  friend bool operator==(const LlmError&, const LlmError&) = default;
};

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A glossary term as the prompt shows it; no target: keep it untranslated.
struct PolishTerm {
  std::string source;
  std::optional<std::string> target;
};

// An earlier line of the same side.
struct PolishContext {
  std::string source;
  std::string translation;
};

struct PolishRequest {
  std::string source;  // what was said
  std::string draft;   // the live translation
  std::vector<PolishTerm> glossary;
  std::vector<PolishContext> context;  // oldest first
  Language target_lang = Language::en;
};

// The English name of the language as the prompt writes it.
std::string_view language_display_name(Language language);

class LlmClient {
 public:
  // Not configured when the key is empty or only white space, or there is
  // no HTTP client.
  static std::expected<LlmClient, LlmError> create(LlmConfig config);

  // The polished sentence for one segment; the draft itself when there is
  // nothing to polish or the model answers nothing usable.
  runtime::Async<std::expected<std::string, LlmError>> polish(PolishRequest request) const;
  // One chat-completions call; the first choice's answer, trimmed.
  runtime::Async<std::expected<std::string, LlmError>> chat(std::vector<ChatMessage> messages) const;

  const LlmConfig& config() const { return config_; }

 private:
  explicit LlmClient(LlmConfig config) : config_(std::move(config)) {}
  LlmConfig config_;
};

}  // namespace velm::llm
