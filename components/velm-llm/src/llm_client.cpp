/*
 * Turns a list of messages into one completed chat call against an OpenAI-style endpoint, and
 * gives back text or an LlmError. llm_endpoint_for fills a config with a vendor's defaults, and
 * create refuses it when the key is blank or the transport is null. polish builds the messages,
 * awaits chat and cleans the answer with the draft as fallback. chat runs the blocking send on the
 * runtime's pool and passes the response to read_chat_reply.
 */
#include "velm/velm-llm/llm_client.h"

#include <array>
#include <atomic>

#include "chat_wire.h"
#include "velm/shared-types/text.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::llm {

namespace {

struct EndpointDefaults {
  std::string_view base_url;
  std::string_view model;
};

// std::visit needs an overload for each alternative of LlmVendor, so a new vendor does not compile
// until it has defaults here. The views refer to string literals and stay valid after the return.
EndpointDefaults defaults_for(const LlmVendor& vendor) {
  struct Visitor {
    EndpointDefaults operator()(const vendor::OpenAI&) const { return {"https://api.openai.com/v1", "gpt-6-luna"}; }
    EndpointDefaults operator()(const vendor::DashScope& d) const {
      return d.region == DashScopeRegion::international
                 ? EndpointDefaults{"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "qwen3.7-flash"}
                 : EndpointDefaults{"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen3.7-flash"};
    }
    EndpointDefaults operator()(const vendor::Gemini&) const {
      return {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini-3.5-flash"};
    }
  };
  return std::visit(Visitor{}, vendor);
}

// In the fixed order of `Language`.
constexpr std::array<std::string_view, kLanguageCount> kDisplayNames = {
    "Simplified Chinese", "English", "Japanese", "Korean", "Spanish", "French", "German", "Portuguese",
    "Russian", "Cantonese (written)", "Vietnamese", "Thai", "Indonesian", "Arabic", "Italian", "Turkish",
    "Hindi", "Malay", "Dutch", "Urdu",
    "Norwegian Bokmål", "Swedish", "Danish", "Hebrew", "Finnish", "Polish", "Icelandic", "Czech",
    "Filipino", "Persian", "Greek", "Afrikaans", "Asturian", "Belarusian", "Bulgarian", "Bengali",
    "Bosnian", "Catalan", "Cebuano", "Estonian",
    "Galician", "Gujarati", "Croatian", "Hungarian", "Javanese", "Kazakh", "Kannada", "Kyrgyz",
    "Latvian", "Macedonian", "Malayalam", "Marathi", "Punjabi", "Romanian", "Slovak", "Slovenian",
    "Swahili", "Tajik", "Azerbaijani", "Ukrainian",
};

}  // namespace

LlmConfig llm_endpoint_for(const LlmVendor& vendor, std::string api_key, std::shared_ptr<net::HttpClient> http) {
  EndpointDefaults d = defaults_for(vendor);
  return LlmConfig{std::string(d.base_url), std::string(d.model), std::move(api_key), vendor, std::move(http)};
}

// The enum value is the index and is not range-checked. A name missing at the table's end would
// still compile and give an empty view.
std::string_view language_display_name(Language language) {
  return kDisplayNames[static_cast<std::size_t>(language)];
}

std::string LlmError::display() const {
  switch (kind) {
    case Kind::http:
      return "http: " + text;
    case Kind::status:
      return "status " + std::to_string(status) + ": " + text;
    case Kind::unexpected_response:
      return "unexpected response: " + text;
    case Kind::not_configured:
      break;
  }
  return "not configured";
}

std::expected<LlmClient, LlmError> LlmClient::create(LlmConfig config) {
  // Only the check trims: a key such as " k " passes and is handed on with its spaces.
  if (text::trim_unicode(config.api_key).empty() || !config.http) return std::unexpected(LlmError::not_configured());
  return LlmClient(std::move(config));
}

runtime::Async<std::expected<std::string, LlmError>> LlmClient::polish(PolishRequest request) const {
  if (text::trim_unicode(request.source).empty()) co_return std::move(request.draft);
  std::vector<ChatMessage> messages = polish_messages(request);
  runtime::Async<std::expected<std::string, LlmError>> call = chat(std::move(messages));
  std::expected<std::string, LlmError> answer = co_await std::move(call);
  if (!answer) co_return answer;
  // The draft is needed again after the await, so `request` must not be moved from when the
  // messages are built.
  co_return clean_answer(*answer, request.draft);
}

runtime::Async<std::expected<std::string, LlmError>> LlmClient::chat(std::vector<ChatMessage> messages) const {
  // A caller that is aborted unwinds this frame while the exchange still
  // runs on the blocking pool: the flag then tells the transfer to stop.
  struct AbandonOnExit {
    // Shared with the request, because the job can outlive this frame and still has to read the
    // flag. On a normal exit the flag is set too, but by then the transfer has ended.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~AbandonOnExit() { flag->store(true); }
  } abandon;
  net::HttpRequest post{"POST", chat_url(config_.base_url), "Bearer " + config_.api_key,
                        chat_request_body(config_, messages), abandon.flag};
  // The job owns the request and a reference to the transport, so it needs neither this frame nor
  // the client while it runs.
  auto exchange = [http = config_.http, post = std::move(post)] { return http->send(post); };
  // Named before the co_await: GCC 12 mishandles temporaries inside it.
  runtime::Async<std::expected<std::expected<net::HttpResponse, net::HttpError>, runtime::Panic>> job =
      runtime::run_blocking(std::move(exchange));
  auto sent = co_await std::move(job);
  // The outer error is a panic inside the job, the inner one a failed transfer; both become kind
  // http. A status such as 500 is neither and is judged by read_chat_reply.
  if (!sent) co_return std::unexpected(LlmError::http_error(std::move(sent.error().message)));
  if (!*sent) co_return std::unexpected(LlmError::http_error(std::move(sent->error().description)));
  co_return read_chat_reply(**sent);
}

}  // namespace velm::llm
