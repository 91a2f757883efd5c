// What travels on the wire for one chat-completions call: the URL, the
// request body, the prompt of a polish request, and the reading of the
// reply. Pure functions, kept apart from the transport so that each byte
// can be checked.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velm/velm-llm/llm_client.h"

namespace velm::llm {

// `base_url` without its trailing slashes, followed by "/chat/completions".
std::string chat_url(std::string_view base_url);

// {"model","messages","temperature":0.2,"max_tokens":300} and, for OpenAI
// only, "reasoning_effort":"none".
std::string chat_request_body(const LlmConfig& config, std::span<const ChatMessage> messages);

// The system prompt (with the glossary), the context as earlier turns, and
// the source with its draft.
std::vector<ChatMessage> polish_messages(const PolishRequest& request);

// The first choice's content, trimmed; a status error for a non-2xx reply
// (its body cut to 500 characters).
std::expected<std::string, LlmError> read_chat_reply(const net::HttpResponse& response);

// The model's answer without surrounding white space and ASCII double
// quotes; `draft` when nothing remains.
std::string clean_answer(std::string_view answer, std::string_view draft);

}  // namespace velm::llm
