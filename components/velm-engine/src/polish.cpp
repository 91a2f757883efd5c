#include "polish.h"

#include <algorithm>
#include <array>
#include <expected>
#include <mutex>
#include <utility>

#include "glossary.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::engine {

namespace {

constexpr std::size_t kContextLines = 3;

const std::shared_ptr<spdlog::logger>& polish_log() {
  static const auto log = velm::log::logger("velm_engine::polish");
  return log;
}

bool configured(ProviderCredentialSource& credentials, ProviderKind kind) {
  auto map = credentials.credentials(kind);
  return map && providers::credentials_configured(kind, *map);
}

// Auto means china only for someone who has set up Seed and neither OpenAI
// nor Gemini, as the provider choice decides it.
bool china_region(Region region, ProviderCredentialSource& credentials) {
  if (region != Region::auto_) return region == Region::china;
  return !configured(credentials, ProviderKind::openai) && !configured(credentials, ProviderKind::gemini) &&
         configured(credentials, ProviderKind::seed);
}

// The endpoint of one vendor's credentials, when they carry an "apiKey".
std::optional<llm::LlmConfig> candidate(ProviderCredentialSource& credentials, ProviderKind kind,
                                        const std::shared_ptr<net::HttpClient>& http) {
  auto map = credentials.credentials(kind);
  if (!map) return std::nullopt;
  auto key = map->copy("apiKey");
  if (!key) return std::nullopt;
  switch (kind) {
    case ProviderKind::qwen: {
      const std::string* region = map->find("region");
      auto dashscope = region && *region == "intl" ? llm::DashScopeRegion::international : llm::DashScopeRegion::mainland;
      return llm::llm_endpoint_for(llm::vendor::DashScope{dashscope}, std::move(*key), http);
    }
    case ProviderKind::openai: {
      llm::LlmConfig config = llm::llm_endpoint_for(llm::vendor::OpenAI{}, std::move(*key), http);
      if (auto base = map->copy("baseUrl")) config.base_url = std::move(*base);
      return config;
    }
    case ProviderKind::gemini:
      return llm::llm_endpoint_for(llm::vendor::Gemini{}, std::move(*key), http);
    default:
      return std::nullopt;
  }
}

using PolishResult = std::expected<std::string, llm::LlmError>;

// The request of one job, read under the table's lock (and the glossary's
// read lock inside it); none when the segment has left the recent ring.
std::optional<llm::PolishRequest> prepare(Guarded<LiveSegments>& segments, SessionGlossary& glossary,
                                          const PolishJob& job) {
  auto table = segments.lock();
  const store::Segment* found = table->find_segment(job.segment_id);
  if (!found) return std::nullopt;
  llm::PolishRequest request{found->source_text, found->target_text, {}, {}, found->target_lang};

  // The latest closed lines of the side, without any that repeat this one.
  const std::vector<store::Segment>& closed = table->closed();
  for (auto it = closed.rbegin(); it != closed.rend() && request.context.size() < kContextLines; ++it) {
    if (it->stream != job.side) continue;
    request.context.push_back({it->source_text, it->polished_target.value_or(it->target_text)});
  }
  std::reverse(request.context.begin(), request.context.end());
  std::erase_if(request.context, [&](const llm::PolishContext& pair) { return pair.source == request.source; });

  std::shared_lock terms_lock(glossary.lock);
  for (const auto& term : glossary.terms) {
    if (term.target_lang != request.target_lang) continue;
    if (term.mode == store::GlossaryMode::keep_original) {
      request.glossary.push_back({term.source, std::nullopt});
    } else {
      request.glossary.push_back({term.source, term.target});
    }
  }
  return request;
}

// Writes the polished line into the segment's record and closed entry and
// sends the closed entry to the recorder; the record to show, none when the
// segment has left the table.
std::optional<store::Segment> write_back(Guarded<LiveSegments>& segments, const std::string& segment_id,
                                         const std::string& polished) {
  auto table = segments.lock();
  std::vector<GlossaryHit> hits = glossary_hits(polished, table->terms());
  store::Segment* record = table->find_segment(segment_id);
  if (!record) return std::nullopt;
  record->polished_target = polished;
  record->glossary_hits = hits;
  if (store::Segment* closed = table->find_closed(segment_id)) {
    closed->polished_target = polished;
    closed->glossary_hits = std::move(hits);
    table->record(*closed);
  }
  return *record;
}

// One exchange, in a task of its own so that the polish task can leave it
// behind when the session stops.
runtime::Async<void> exchange(llm::LlmClient client, llm::PolishRequest request,
                              runtime::OneshotSender<PolishResult> reply) {
  runtime::Async<PolishResult> call = client.polish(std::move(request));
  PolishResult result = co_await std::move(call);
  std::move(reply).send(std::move(result));
}

// Stops the exchange task when the polish task leaves, however it leaves.
struct AbortOnExit {
  runtime::JoinHandle task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

std::optional<llm::LlmClient> choose_polish_client(const Settings& settings, ProviderCredentialSource& credentials,
                                                   const std::optional<std::string>& llm_model,
                                                   std::shared_ptr<net::HttpClient> http) {
  if (!settings.polish_enabled) return std::nullopt;
  static constexpr std::array kChinaOrder = {ProviderKind::qwen, ProviderKind::openai, ProviderKind::gemini};
  static constexpr std::array kGlobalOrder = {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen};
  const auto& order = china_region(settings.region, credentials) ? kChinaOrder : kGlobalOrder;
  for (ProviderKind kind : order) {
    std::optional<llm::LlmConfig> config = candidate(credentials, kind, http);
    if (!config) continue;
    if (llm_model && !llm_model->empty()) config->model = *llm_model;
    // The first vendor with a key is the choice even when its key is blank.
    auto client = llm::LlmClient::create(std::move(*config));
    if (!client) return std::nullopt;
    return std::move(*client);
  }
  return std::nullopt;
}

runtime::Async<void> polish_task(llm::LlmClient client, runtime::Receiver<PolishJob> jobs, SharedSegments segments,
                                 std::shared_ptr<SessionGlossary> glossary, std::shared_ptr<EngineSink> sink,
                                 runtime::CancellationToken stop) {
  runtime::Runtime* runtime = co_await runtime::current_runtime();
  runtime::Inbox job_inbox(std::move(jobs));
  for (;;) {
    runtime::Async<runtime::Take<PolishJob>> next = job_inbox.recv(stop.when_cancelled());
    runtime::Take<PolishJob> job = co_await std::move(next);
    if (stop.is_cancelled() || job.closed()) co_return;
    if (!job) continue;

    std::optional<llm::PolishRequest> request = prepare(*segments, *glossary, *job);
    if (!request) continue;
    const std::string draft = request->draft;

    auto [reply_tx, reply_rx] = runtime::oneshot<PolishResult>();
    AbortOnExit call{runtime->spawn(exchange(client, std::move(*request), std::move(reply_tx)))};
    runtime::Inbox reply_inbox(std::move(reply_rx));
    runtime::Async<runtime::Take<PolishResult>> answer = reply_inbox.recv(stop.when_cancelled());
    runtime::Take<PolishResult> reply = co_await std::move(answer);
    if (stop.is_cancelled()) co_return;
    if (!reply) {
      // The exchange ended without an answer (it failed unexpectedly).
      velm::log::warn(*polish_log(), "polish failed", velm::log::kv("error", std::string_view("no answer")));
      continue;
    }
    if (!*reply) {
      velm::log::warn(*polish_log(), "polish failed", velm::log::kv("error", reply->error().display()));
      continue;
    }
    const std::string& polished = **reply;
    if (polished == draft) continue;
    if (std::optional<store::Segment> shown = write_back(*segments, job->segment_id, polished)) {
      sink->emit(EngineEvent(std::move(*shown)));
    }
  }
}

}  // namespace velm::engine
