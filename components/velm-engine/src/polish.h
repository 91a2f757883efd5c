// Polishing: every closed segment with a translation is sent, with the
// latest lines of its side and the glossary terms of its target language,
// to a chat-completions endpoint, and the rewritten sentence becomes the
// segment's polishedTarget in the live table, at the recorder and in the UI.
// The draft translation itself is never replaced.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stream_records.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-net/http_client.h"
#include "velm/velm-llm/llm_client.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-store/glossary.h"

namespace velm::engine {

// The session's glossary terms as the polish task reads them; the glossary
// reload replaces `terms` under the write lock.
struct SessionGlossary {
  std::shared_mutex lock;
  std::vector<store::GlossaryTerm> terms;
};

// The session's polish endpoint, read once at session start: none when
// polishing is off, no vendor has an "apiKey", the chosen key is blank, or
// there is no HTTP client. The region picks the order of Qwen (DashScope),
// OpenAI and Gemini; `llm_model`, when not empty, replaces the model.
std::optional<llm::LlmClient> choose_polish_client(const Settings& settings, ProviderCredentialSource& credentials,
                                                   const std::optional<std::string>& llm_model,
                                                   std::shared_ptr<net::HttpClient> http);

// The task body: one job at a time, in channel order, until the stop token
// fires (an exchange in flight is then abandoned and its result dropped) or
// every sender is gone. Queued jobs are dropped at the end.
runtime::Async<void> polish_task(llm::LlmClient client, runtime::Receiver<PolishJob> jobs, SharedSegments segments,
                                 std::shared_ptr<SessionGlossary> glossary, std::shared_ptr<EngineSink> sink,
                                 runtime::CancellationToken stop);

}  // namespace velm::engine
