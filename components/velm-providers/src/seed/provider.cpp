/*
 * Plans a session from a request, opens the WebSocket and performs the start handshake.
 * open_session runs the steps in order: plan and headers are checked before any network traffic,
 * the glossary is added to the plan, the start request is sent, and after SessionStarted the
 * connection passes to the session's tasks. Each failing step returns its ProviderError instead of
 * a session. supports_pair and plan_session share one pair rule, so they cannot disagree.
 * build_seed_provider checks the URL beforehand, while credentials are looked up when connecting.
 */
#include "seed/provider.h"

#include <boost/url/parse.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kit/describe.h"
#include "kit/session_open.h"
#include "kit/task_util.h"
#include "kit/text.h"
#include "kit/ws.h"
#include "seed/normalize.h"
#include "seed/session.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/text.h"
#include "velm/shared-types/uuid.h"

namespace velm::providers::seed {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

constexpr auto kConnectLimit = 10s;
constexpr auto kHandshakeLimit = 10s;
// How long a failed start waits for the closing exchange before the connection is shut down
// anyway.
constexpr auto kCloseAllowance = 300ms;
constexpr std::size_t kShownTextChars = 200;
constexpr std::uint32_t kMeetingSpeechHint = 20;
constexpr std::string_view kResourceId = "volc.service_type.10053";

const auto& provider_log() {
  static const auto log = velm::log::logger("velm_providers::seed");
  return log;
}

bool zh_or_en(Language l) { return l == Language::zh || l == Language::en; }

// Cloning needs both source and target in this list.
bool clone_capable(Language l) {
  switch (l) {
    case Language::zh:
    case Language::en:
    case Language::ja:
    case Language::es:
    case Language::fr:
    case Language::de:
    case Language::pt:
    case Language::id: return true;
    default: return false;
  }
}

// Cantonese is accepted as a source but not as a target, and one side must be zh or en: ja to zh
// and yue to en pass, ja to fr does not. Without a source the target itself must be zh or en.
bool pair_supported(std::optional<Language> source, Language target) {
  if (target == Language::yue) return false;
  if (!source) return zh_or_en(target);
  if (*source == target) return false;
  return zh_or_en(*source) || zh_or_en(target);
}

std::string source_language(const SessionRequest& r) {
  // Auto-detection is sent as the combined code "zhen"; plan_session uses the same code for the
  // target in that case.
  if (!r.source) return "zhen";
  if (*r.source == Language::yue) return "yue-CN";
  return std::string(language_code(*r.source));
}

ProviderError no_voice(Language target) {
  return {K::Unsupported, fmt::format("seed speaks {} only with live voice cloning of the input; request text only or "
                                      "enable cloning",
                                      language_code(target))};
}

// The speaker id of a request that wants speech.
std::expected<std::string, ProviderError> choose_voice(const SessionRequest& r, std::vector<std::string>& warnings) {
  // A request without a source counts as usable because pair_supported has already limited its
  // target to zh or en. The function therefore relies on plan_session checking the pair first.
  const bool stock_usable =
      !r.source || r.target == Language::zh || r.target == Language::en || r.target == Language::ja;
  const bool clone_available = !r.source || (clone_capable(*r.source) && clone_capable(r.target));
  if (const auto* preset = std::get_if<VoicePreset>(&r.voice)) {
    // An unknown preset is refused before the language is looked at, so the caller learns about
    // the name first.
    if (std::find(kStockVoices.begin(), kStockVoices.end(), preset->name) == kStockVoices.end()) {
      std::string name;
      append_quoted(name, preset->name);
      return std::unexpected(ProviderError{
          K::Unsupported, fmt::format("seed voice {} is not a stock voice ({}, {})", name, kStockVoices[0], kStockVoices[1])});
    }
    if (!stock_usable) return std::unexpected(no_voice(r.target));
    return preset->name;
  }
  if (std::holds_alternative<VoiceClone>(r.voice)) {
    // Cloning is expressed as an empty speaker id, which differs from the stock choices below and
    // is not an error.
    if (clone_available) return std::string();
    if (!stock_usable) return std::unexpected(no_voice(r.target));
    const std::string_view source = r.source ? language_code(*r.source) : std::string_view("auto");
    // Falling back is allowed where a stock voice can speak the target, and the caller is told
    // through a warning. For yue to en, yue is not clone capable but en has stock voices, so this
    // branch applies.
    warnings.push_back(fmt::format("seed: live voice cloning is not available for {} \u2192 {}; using a stock voice",
                                   source, language_code(r.target)));
    return std::string(kStockVoices[0]);
  }
  // A request that names neither a preset nor cloning gets the first stock voice.
  if (!stock_usable) return std::unexpected(no_voice(r.target));
  return std::string(kStockVoices[0]);
}

// ------------------------------------------------------------ dialling

using Headers = std::vector<std::pair<std::string, std::string>>;

// An apiKey takes precedence, and then appId and accessToken are not read. Without it both are
// required, and the NotConfigured error carries the name of the first one that was not found.
std::expected<Headers, ProviderError> auth_headers(const ProviderCredentials& c) {
  Headers headers;
  if (const std::string* key = c.find("apiKey")) {
    headers.emplace_back("x-api-key", *key);
  } else {
    const std::string* app = c.find("appId");
    if (!app) return std::unexpected(ProviderError{K::NotConfigured, "appId"});
    const std::string* token = c.find("accessToken");
    if (!token) return std::unexpected(ProviderError{K::NotConfigured, "accessToken"});
    headers.emplace_back("x-api-app-id", *app);
    headers.emplace_back("x-api-app-key", *app);
    headers.emplace_back("x-api-access-key", *token);
  }
  headers.emplace_back("x-api-resource-id", kResourceId);
  // A new id for each connection attempt.
  headers.emplace_back("x-api-connect-id", random_uuid());
  return headers;
}

// The HTTP status decides first and words in the body are a fallback for the remaining statuses:
// 400 with "Invalid token" is Auth, 400 with "bad request" is Protocol.
ProviderError upgrade_refused(const WsConnectError& error) {
  const std::string body(trim_ascii_white(error.body));
  const std::string text = fmt::format("seed http {}: {}", error.status, body);
  if (error.status == 401 || error.status == 403) return {K::Auth, "seed rejected the credentials: " + body};
  if (error.status == 429) return {K::RateLimited, body};
  if (error.status >= 500) return {K::Network, text};
  const std::string lower = ascii_lower(body);
  for (std::string_view word : {"auth", "grant", "token", "access key", "app key", "appid"}) {
    if (str_contains(lower, word)) return {K::Auth, text};
  }
  return {K::Protocol, text};
}

// The service's log id, for matching our lines with its support.
std::string log_id(const WsResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // Header names are case-insensitive in HTTP, hence the lowering.
    if (ascii_lower(name) == "x-tt-logid") {
      // The value comes from the server and goes into log lines, so one with control characters
      // other than tab is replaced by an empty id.
      const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
        return c == '\t' || (c >= ' ' && c != '\x7f');
      });
      return visible ? value : std::string();
    }
  }
  return {};
}

// ------------------------------------------------------------ handshake

std::string close_detail(const WsRead& frame) {
  // WebSocket code 1005 means the peer sent no status, so there is nothing to show.
  return frame.close_code == 1005 ? std::string() : fmt::format("{} {}", frame.close_code, frame.close_reason);
}

// Reads until SessionStarted; the failure otherwise.
runtime::Async<std::optional<ProviderError>> await_started(std::shared_ptr<WsConnection> connection) {
  // Leaves the loop on SessionStarted, with no error, or on the first failure. Other decoded
  // events are passed over, so nothing in here bounds the waiting; start_and_wait adds the
  // deadline.
  for (;;) {
    WsRead frame = co_await connection->read();
    switch (frame.kind) {
      case WsRead::Kind::text:
        // The server's text is cut to 200 characters and invalid UTF-8 is made printable, since it
        // ends up in an error message.
        co_return ProviderError{K::Protocol, "unexpected text frame during handshake: " +
                                                 text::utf8_lossy_prefix(frame.payload, kShownTextChars)};
      case WsRead::Kind::close:
        co_return ProviderError{K::Network, "connection closed during handshake: " + close_detail(frame)};
      case WsRead::Kind::end: co_return ProviderError{K::Network, "connection closed before SessionStarted"};
      case WsRead::Kind::failed: co_return ProviderError{K::Network, frame.error.message};
      case WsRead::Kind::binary: break;
    }
    auto response = seed_decode_response(frame.payload);
    if (!response) co_return ProviderError{K::Protocol, "undecodable response: " + response.error().description};
    switch (response->event) {
      case kSessionStarted: co_return std::nullopt;
      case kConnectionFailed:
      case kSessionCanceled:
      case kSessionFailed: {
        // A failure event may come without metadata; a default ResponseMeta is then classified
        // instead.
        const ResponseMeta meta = response->response_meta.value_or(ResponseMeta{});
        co_return classify_seed_error(meta.status_code, meta.message);
      }
      default: break;
    }
  }
}

// Sends StartSession and waits for SessionStarted, within one deadline.
runtime::Async<std::optional<ProviderError>> start_and_wait(std::shared_ptr<WsConnection> connection,
                                                            std::string start) {
  const auto failure = co_await connection->send_binary(std::move(start));
  if (failure) co_return ProviderError{K::Network, "send StartSession: " + failure->message};
  const auto clock = co_await runtime::current_clock();
  runtime::Async<std::optional<ProviderError>> wait = await_started(connection);
  // The deadline is one fixed point in time, so events that await_started passes over do not
  // extend it.
  auto result = co_await run_until(std::move(wait), clock->now() + kHandshakeLimit);
  // Two optionals are nested here: an empty outer one means the deadline passed, while an empty
  // inner one means the session started.
  if (result) co_return std::move(*result);
  co_return ProviderError{K::Network, "timed out waiting for SessionStarted"};
}

// ------------------------------------------------------------ connect

struct ConnectInput {
  SessionRequest request;
  ProviderCredentials credentials;
  std::string url;
  std::optional<std::string> https_proxy;
};

runtime::Async<std::expected<ProviderSession, ProviderError>> open_session(ConnectInput in) {
  // This reference stays valid across every co_await because the parameter was taken by value and
  // lives in the coroutine frame.
  const SessionRequest& request = in.request;
  // Requests and credentials that cannot work are refused here, before a connection is opened.
  auto plan = plan_session(request);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto headers = auth_headers(in.credentials);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  auto opened = co_await connect_websocket(std::move(in.url), std::move(*headers), kConnectLimit, in.https_proxy);
  if (!opened) co_return std::unexpected(connect_failure(opened.error(), upgrade_refused));
  std::shared_ptr<WsConnection> connection = std::move(*opened);

  // Kept from the upgrade response so that both the failure and the success line below can carry
  // it.
  const std::string logid = log_id(connection->response());
  const std::string session_id = random_uuid();
  SeedCorpus glossary = build_seed_corpus(request.glossary_terms);
  // A glossary that is too long is cut and logged, not refused.
  if (glossary.dropped > 0) {
    velm::log::warn(*provider_log(), fmt::format("glossary truncated to {} entries", kGlossaryLimit),
                    kv("provider", "seed"), kv("dropped", glossary.dropped));
  }
  // Has to happen before the request is encoded on the next line, or the glossary would not be
  // sent.
  plan->params.corpus = std::move(glossary.corpus);
  const std::string start = seed_encode_request(start_session_request(session_id, plan->params));
  auto failure = co_await start_and_wait(connection, start);
  if (failure) {
    velm::log::warn(*provider_log(), "session start failed", kv("provider", "seed"), kv("log_id", logid),
                    kv("error", failure->display()));
    // Closing politely gets at most 300 ms; shutdown follows either way, and the caller receives
    // the start failure, not any trouble with closing.
    runtime::Async<void> closing = connection->close(1000, std::string());
    const auto clock = co_await runtime::current_clock();
    co_await run_void_until(std::move(closing), clock->now() + kCloseAllowance);
    connection->shutdown();
    co_return std::unexpected(std::move(*failure));
  }

  velm::log::debug(*provider_log(), "session started", kv("provider", "seed"), kv("session", session_id),
                   kv("log_id", logid), kv("mode", plan->params.mode));
  runtime::Runtime* rt = co_await runtime::current_runtime();
  // plan_session sets "s2s" exactly when speech was requested, so the mode tells the normalizer
  // whether translations wait for a voice.
  const bool speak = plan->params.mode == "s2s";
  const SessionOpening opening{"seed", provider_log(), &request, session_id, std::move(plan->warnings), {}, true};
  SeedSessionInput input{connection, session_id, plan->params.mode, SeedNormalizer(speak, request.source)};
  // The callback moves input away, so it can be run only once.
  ProviderSession session = start_session(*rt, opening, [&](runtime::TaskSet& tasks, SessionEnds ends) {
    spawn_seed_session(tasks, std::move(ends), std::move(input));
  });
  co_return session;
}

}  // namespace

// ------------------------------------------------------------ plan

SeedCorpus build_seed_corpus(const std::vector<GlossaryEntry>& terms) {
  SeedCorpus out;
  // Besides finding duplicates, the map orders the term pairs by term; std::less<> permits the
  // lookup with a string_view.
  std::map<std::string, std::string, std::less<>> map;
  std::vector<std::string> hot_words;
  for (const GlossaryEntry& entry : terms) {
    const std::string_view term = text::trim_unicode(entry.term);
    // Terms are compared after trimming, and the first entry for a term wins. Blank terms and
    // repeats of a stored term are not counted as dropped.
    if (term.empty() || map.contains(term)) continue;
    if (map.size() >= kGlossaryLimit) {
      ++out.dropped;
      continue;
    }
    const std::string_view target = entry.translation ? text::trim_unicode(*entry.translation) : std::string_view();
    // A term with no translation, or a blank one, maps to itself and so is kept as written.
    map.emplace(term, target.empty() ? term : target);
    hot_words.emplace_back(term);
  }
  if (map.empty()) return out;
  const std::size_t n = map.size();
  // Hot words and term pairs share one limit: together they never exceed kGlossaryLimit. With n at
  // the limit no hot words remain; with n at half of it or less all are kept. n cannot pass the
  // limit, so the subtraction does not wrap, and the earliest terms of the request survive the
  // cut.
  hot_words.resize(std::min(n, kGlossaryLimit - n));
  Corpus corpus{std::move(hot_words), {}};
  corpus.term_pairs.reserve(n);
  for (auto& [term, translation] : map) corpus.term_pairs.emplace_back(term, std::move(translation));
  out.corpus = std::move(corpus);
  return out;
}

std::expected<SessionPlan, ProviderError> plan_session(const SessionRequest& request) {
  if (!pair_supported(request.source, request.target)) {
    ProviderError refused = pair_refusal("seed", request);
    // The general refusal is extended with this provider's own rule, so the user can see which
    // pairs would work.
    refused.message += " (one side must be zh or en; auto-detect only for zh/en)";
    return std::unexpected(std::move(refused));
  }
  SessionPlan plan;
  RequestParams& p = plan.params;
  p.mode = "s2t";
  p.source_language = source_language(request);
  p.target_language = request.source ? std::string(language_code(request.target)) : "zhen";
  p.auto_detect = !request.source;
  if (request.speak) {
    p.mode = "s2s";
    if (request.side == StreamSide::them) p.speech_hint = kMeetingSpeechHint;
    // Voices matter only when speech is wanted, so a pair that no voice can speak is still
    // accepted for text alone.
    auto voice = choose_voice(request, plan.warnings);
    if (!voice) return std::unexpected(std::move(voice.error()));
    p.speaker_id = std::move(*voice);
  }
  return plan;
}

TranslateRequest start_session_request(const std::string& session_id, const RequestParams& params) {
  TranslateRequest r;
  r.session_id = session_id;
  r.event = kStartSession;
  // 16000 here and 24000 below are also reported by capabilities(); change them together.
  r.source_audio = AudioSpec{"wav", "raw", 16000, 16, 1, {}};
  // Text-only sessions leave target_audio unset.
  if (params.mode == "s2s") r.target_audio = AudioSpec{"pcm", "", 24000, 0, 0, {}};
  r.request = params;
  return r;
}

std::string random_uuid() {
  Uuid id;
  RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size()));
  // These two lines set the version 4 and variant bits of a random UUID: ff in byte 6 becomes 4f,
  // and ff in byte 8 becomes bf.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id.to_string();
}

// ------------------------------------------------------------ provider

void SeedProvider::describe(std::string& out) const {
  out += "SeedProvider { credentials: ";
  credentials_.describe(out);
  out += ", net: ";
  net_.describe(out);
  out += ", url: ";
  // A custom base URL may hold a password, which is masked before the text is written.
  append_quoted(out, redact_url_password(url_));
  out += " }";
}

ProviderCapabilities SeedProvider::capabilities() const {
  // The glossary limit given here is the one build_seed_corpus cuts at.
  return ProviderCapabilities{kGlossaryLimit, std::nullopt, 16000, 24000, true, true};
}

bool SeedProvider::supports_pair(std::optional<Language> source, Language target) const {
  // Answers for the languages alone; a request with speech can still be refused by choose_voice
  // for the same pair.
  return pair_supported(source, target);
}

runtime::Async<std::expected<ProviderSession, ProviderError>> SeedProvider::connect(const SessionRequest& request) {
  // Everything the operation needs is copied now; it runs when awaited.
  return open_session(ConnectInput{request, credentials_, url_, net_.https_proxy});
}

std::expected<std::shared_ptr<Provider>, ProviderError> build_seed_provider(const ProviderCredentials& credentials,
                                                                           const NetConfig& net) {
  std::string url(kDefaultUrl);
  if (const std::string* base = credentials.find("baseUrl")) {
    // parse_uri demands a scheme, so a bare host name with a path is refused here.
    auto parsed = boost::urls::parse_uri(*base);
    if (!parsed) return std::unexpected(ProviderError{K::Unsupported, "seed baseUrl is not a valid URL"});
    // URL schemes are case-insensitive, so "WSS" is accepted; the URL itself is stored as it was
    // given.
    const std::string scheme = ascii_lower(parsed->scheme());
    if (scheme != "ws" && scheme != "wss") {
      return std::unexpected(ProviderError{K::Unsupported, "seed baseUrl must be ws:// or wss://"});
    }
    url = *base;
  }
  return std::make_shared<SeedProvider>(credentials, net, std::move(url));
}

}  // namespace velm::providers::seed
