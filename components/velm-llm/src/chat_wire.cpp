/*
 * Turns a polish request into chat messages and a JSON request body, and turns the HTTP reply back
 * into a sentence or an LlmError. The way out goes through polish_messages, chat_request_body and
 * chat_url; the way back goes through read_chat_reply, which checks the status, parses the JSON
 * and decodes the choices, and then clean_answer, which strips wrapping and falls back to the
 * draft. The functions share no state, and problems in a reply come back as error values.
 */
#include "chat_wire.h"

#include <boost/json.hpp>

#include "velm/shared-types/text.h"
#include "velm/shared-types/json_write.h"

namespace velm::llm {

namespace {

constexpr float kTemperature = 0.2f;
constexpr std::uint64_t kMaxTokens = 300;
constexpr std::size_t kStatusBodyChars = 500;

// Reasons for a reply whose shape is wrong.
std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

// The content of every choice of a decoded ChatResponse (none: no content),
// or why the reply is not one.
std::expected<std::vector<std::optional<std::string>>, std::string> decode_choices(const boost::json::value& root) {
  const auto* object = root.if_object();
  if (!object) return std::unexpected("expected a JSON object");
  const auto* choices = object->if_contains("choices");
  if (!choices) return std::unexpected(missing("choices"));
  const auto* list = choices->if_array();
  if (!list) return std::unexpected(wrong_type("choices", "an array"));
  std::vector<std::optional<std::string>> contents;
  for (const auto& choice : *list) {
    const auto* choice_object = choice.if_object();
    if (!choice_object) return std::unexpected(wrong_type("choices", "an array of objects"));
    const auto* message = choice_object->if_contains("message");
    if (!message) return std::unexpected(missing("message"));
    const auto* message_object = message->if_object();
    if (!message_object) return std::unexpected(wrong_type("message", "an object"));
    const auto* content = message_object->if_contains("content");
    // An absent content and a null one are equally acceptable here. The empty entry holds the
    // choice's place, so a later choice cannot pass for the first.
    if (!content || content->is_null()) {
      contents.emplace_back();
    } else if (const auto* text = content->if_string()) {
      contents.emplace_back(std::string(*text));
    } else {
      return std::unexpected(wrong_type("content", "a string or null"));
    }
  }
  return contents;
}

}  // namespace

// "host/v1", "host/v1/" and "host/v1//" all give "host/v1/chat/completions", so a base URL typed
// with a slash does not produce a double one.
std::string chat_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/chat/completions";
  return url;
}

std::string chat_request_body(const LlmConfig& config, std::span<const ChatMessage> messages) {
  std::string out;
  json::ObjectWriter body(out);
  body.string("model", config.model);
  json::ArrayWriter list(body.key("messages"));
  for (const auto& message : messages) {
    json::ObjectWriter item = list.object();
    item.string("role", message.role);
    item.string("content", message.content);
    item.close();
  }
  // The writers nest like the JSON they build, so the array must be closed before the body goes on
  // with its own fields.
  list.close();
  body.f32("temperature", kTemperature);
  body.u64("max_tokens", kMaxTokens);
  if (std::holds_alternative<vendor::OpenAI>(config.vendor)) body.string("reasoning_effort", "none");
  body.close();
  return out;
}

std::vector<ChatMessage> polish_messages(const PolishRequest& request) {
  const std::string_view language = language_display_name(request.target_lang);
  std::string system;
  system += "You are a professional simultaneous interpreter producing live meeting subtitles in ";
  system += language;
  system += ".\nRewrite the draft translation of the speaker's sentence so it is accurate, natural and concise.\n";
  system += "Rules: keep the meaning and the register of spoken business conversation; do not add or drop "
            "information; keep numbers, names and units exactly; follow the glossary strictly; output only the final ";
  system += language;
  system += " sentence, no quotes or notes.";
  if (!request.glossary.empty()) {
    system += "\nGlossary (source => required translation):";
    for (const auto& term : request.glossary) {
      system += "\n- ";
      system += term.source;
      system += " => ";
      // A term without a target is shown as its own translation plus a note: "Foo" becomes "- Foo
      // => Foo (keep untranslated)".
      if (term.target) {
        system += *term.target;
      } else {
        system += term.source;
        system += " (keep untranslated)";
      }
    }
  }

  std::vector<ChatMessage> messages;
  // One system message, two turns for each context line and the final user message: three context
  // lines make 2 + 2 * 3 = 8.
  messages.reserve(2 + 2 * request.context.size());
  messages.push_back({"system", std::move(system)});
  for (const auto& pair : request.context) {
    messages.push_back({"user", "Source: " + pair.source});
    // The earlier translation goes in bare, without a label, so the past assistant turns have the
    // same form the system prompt asks of the answer.
    messages.push_back({"assistant", pair.translation});
  }
  messages.push_back({"user", "Source: " + request.source + "\nDraft: " + request.draft});
  return messages;
}

std::expected<std::string, LlmError> read_chat_reply(const net::HttpResponse& response) {
  // The status is checked before any parsing, because the body of an error reply need not be JSON.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(LlmError::status_error(response.status, text::utf8_lossy_prefix(response.body, kStatusBodyChars)));
  }
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(response.body, ec);
  if (ec) return std::unexpected(LlmError::unexpected(ec.message()));
  auto choices = decode_choices(root);
  if (!choices) return std::unexpected(LlmError::unexpected(std::move(choices.error())));
  // Emptiness is tested first, as front() on an empty vector is undefined. A first choice with
  // null content ends here too, whereas an empty string passes and is returned as an empty answer.
  if (choices->empty() || !choices->front()) return std::unexpected(LlmError::unexpected("no choices"));
  return std::string(text::trim_unicode(*choices->front()));
}

std::string clean_answer(std::string_view answer, std::string_view draft) {
  // The first trim brings the quotes to the edges, and the second removes space that was inside
  // them: `" Hello. "` loses its quotes, then its inner spaces, and gives `Hello.`. An answer of
  // only `""` shrinks to nothing and yields the draft. The local variable does not hide the text
  // namespace, since lookup before `::` ignores variables.
  std::string_view text = text::trim_unicode(answer);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = text::trim_unicode(text);
  return std::string(text.empty() ? draft : text);
}

}  // namespace velm::llm
