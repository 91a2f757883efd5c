/*
 * Turns credentials and a session request into a running Qwen session over a websocket. The
 * endpoint and transport are settled once when the provider is built; each connect then copies
 * what it needs into a coroutine that checks the request, may try the relay, dials, performs the
 * handshake and starts the session tasks. The handshake must see the session created before it
 * sends the configuration, and the configuration confirmed before audio tasks start. The relay
 * flags are shared between the provider and its connects, so a relay failure met by one is seen by
 * the next.
 */
#include "qwen/provider.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "kit/describe.h"
#include "kit/task_util.h"
#include "kit/text.h"
#include "velm/shared-types/text.h"
#include "kit/ws.h"
#include "qwen/messages.h"
#include "qwen/normalize.h"
#include "velm/shared-types/log.h"

namespace velm::providers::qwen {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

// The DashScope service: configuration values of this build.
constexpr std::string_view kMainlandHost = "dashscope.aliyuncs.com";
constexpr std::string_view kInternationalHost = "dashscope-intl.aliyuncs.com";
constexpr std::string_view kDedicatedSuffix = ".maas.aliyuncs.com";
constexpr std::string_view kRealtimePath = "/api-ws/v1/realtime";
constexpr std::string_view kRelayCredentialsPath = "/api/v1/webrtc/realtime";

// Counts distinct terms, not glossary entries.
constexpr std::size_t kGlossaryLimit = 1000;
constexpr auto kConnectLimit = 10s;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kCloseAllowance = 300ms;

const auto& provider_log() {
  static const auto log = velm::log::logger("velm_providers::qwen");
  return log;
}

// ------------------------------------------------------------ session.update

struct Prepared {
  SessionConfig config;
  // Problems that don't stop the session; they are handed on when it opens.
  std::vector<std::string> warnings;
};

std::map<std::string, std::string> glossary_phrases(const std::vector<GlossaryEntry>& entries,
                                                    std::vector<std::string>& warnings) {
  std::map<std::string, std::string> phrases;
  std::size_t dropped = 0;
  for (const GlossaryEntry& entry : entries) {
    const std::string_view term = text::trim_unicode(entry.term);
    if (term.empty()) continue;
    const std::string_view target = entry.translation ? text::trim_unicode(*entry.translation) : std::string_view();
    // A term without a translation, or with a blank one, maps to itself, so it still counts as a
    // hot word.
    const std::string_view value = target.empty() ? term : target;
    const auto found = phrases.find(std::string(term));
    if (found != phrases.end()) {
      // The last entry for a term wins, and an update needs no new slot, so it works even when the
      // map is full. With 1002 distinct terms the last two are dropped, but a later repeat of the
      // first one still replaces its value.
      found->second = value;
    } else if (phrases.size() < kGlossaryLimit) {
      phrases.emplace(term, value);
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    warnings.push_back(fmt::format("qwen: glossary truncated to {} hot words ({} dropped)", kGlossaryLimit, dropped));
  }
  return phrases;
}

std::expected<Prepared, ProviderError> prepare(const SessionRequest& request) {
  Prepared out;
  SessionConfig& config = out.config;
  const bool me = request.side == StreamSide::me;
  if (request.speak) {
    // Refused here, before any connection is made, rather than silently falling back to text.
    if (!has_speech_output(request.target)) {
      return std::unexpected(ProviderError{
          K::Unsupported, fmt::format("qwen has no speech output for {}; request text only", language_code(request.target))});
    }
    config.output_modalities = std::vector<std::string>{"text", "audio"};
  } else {
    config.output_modalities = std::vector<std::string>{"text"};
  }
  // The side picks how turns are detected here and, further down, how often a voice is cloned.
  config.audio_input = AudioInput{AudioFormat{"opus", kOpusRate}, TurnDetection{me ? "server_vad" : "speaker_detection", 0.5f}};
  if (request.speak) {
    // The voice matters only with speech output. If the request holds neither a clone nor a
    // preset, the configuration keeps its own default.
    if (std::holds_alternative<VoiceClone>(request.voice)) {
      config.voice = "default";
      config.enable_voice_clone = true;
      config.voice_clone_options = VoiceCloneOptions{me ? "once" : "always"};
    } else if (const auto* preset = std::get_if<VoicePreset>(&request.voice)) {
      config.voice = preset->name;
    }
  }
  Translation translation{std::string(language_code(request.target)), glossary_phrases(request.glossary_terms, out.warnings)};
  // Context and source language are accepted but have no effect on the configuration; only a debug
  // line tells of it.
  if (request.context) {
    velm::log::debug(*provider_log(), "session context is not supported; ignored", kv("provider", "qwen"));
  }
  if (request.source) {
    velm::log::debug(*provider_log(), "qwen3.8 always auto-detects the source language", kv("provider", "qwen"));
  }
  config.translation = std::move(translation);
  return out;
}

// ------------------------------------------------------------ dialling

ProviderError upgrade_refused(const WsConnectError& error) {
  const std::string body(trim_ascii_white(error.body));
  // The kind decides what follows: for managed credentials, Auth makes the caller invalidate them.
  // A status of 500 or more counts as a network failure, and whatever is left, such as 404, as a
  // protocol error.
  if (error.status == 401 || error.status == 403) return {K::Auth, "qwen rejected the API key: " + body};
  if (error.status == 429) return {K::RateLimited, body};
  return {error.status >= 500 ? K::Network : K::Protocol, fmt::format("qwen http {}: {}", error.status, body)};
}

struct Dial {
  std::string url;
  std::string token;  // secret
};

runtime::Async<std::expected<Dial, ProviderError>> dial_target(std::shared_ptr<ManagedCredentialSource> managed,
                                                               bool is_managed, std::optional<std::string> api_key,
                                                               std::string endpoint) {
  if (is_managed) {
    if (!managed) co_return std::unexpected(ProviderError{K::NotConfigured, "sign in to translate (no account credentials)"});
    // The lookup runs through run_blocking so as not to hold up the coroutine's thread. The lambda
    // keeps its own shared pointer, so the source stays alive while the lookup runs.
    auto ask = [managed] { return managed->managed_stream(ProviderKind::qwen); };
    auto stream = co_await runtime::run_blocking(std::move(ask));
    // Two layers of failure: the outer one is the blocking call itself, the inner one is the error
    // the credential source returned, which is passed on unchanged.
    if (!stream) co_return std::unexpected(ProviderError{K::Network, "managed credentials failed"});
    if (!*stream) co_return std::unexpected(std::move(stream->error()));
    // A managed URL is used as it comes; the model parameter is added only on the path below.
    co_return Dial{std::move((*stream)->url), std::move((*stream)->token)};
  }
  // The endpoint is checked before the key, so a bad URL is reported even when the key is missing
  // too.
  auto url = endpoint_url(endpoint);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (!api_key) co_return std::unexpected(ProviderError{K::NotConfigured, "apiKey"});
  co_return Dial{std::move(*url), std::move(*api_key)};
}

// ------------------------------------------------------------ handshake

struct Handshake {
  std::shared_ptr<WsConnection> connection;
  std::string update;  // the session.update text
  std::optional<std::string> session_id;
  // A view, not a copy, so it may only be set to text that outlives the handshake; the callers
  // pass literals.
  std::string_view awaiting = "session.created";  // names a time-out
};

// Reads until an event of `awaited` type; the failure otherwise.
runtime::Async<std::optional<ProviderError>> await_event(Handshake& h, std::string_view awaited) {
  // Recorded before the first read, so that a time-out during this wait names the right event. The
  // loop has no limit of its own and relies on the deadline in handshake.
  h.awaiting = awaited;
  for (;;) {
    WsRead frame = co_await h.connection->read();
    switch (frame.kind) {
      case WsRead::Kind::binary: continue;
      case WsRead::Kind::close: {
        const std::string detail =
            frame.close_code == 1005 ? std::string() : fmt::format("{} {}", frame.close_code, frame.close_reason);
        co_return ProviderError{K::Network, fmt::format("connection closed while waiting for {}: {}", awaited, detail)};
      }
      case WsRead::Kind::end: co_return ProviderError{K::Network, fmt::format("connection closed before {}", awaited)};
      case WsRead::Kind::failed: co_return ProviderError{K::Network, frame.error.message};
      case WsRead::Kind::text: break;
    }
    auto event = parse_server_event(frame.payload);
    if (!event) co_return std::move(event.error());
    // An error event ends the handshake whichever event is awaited. Other events that don't match
    // are skipped and reading goes on.
    if (const auto* error = std::get_if<server::Error>(&*event)) co_return classify_qwen_error(error->error);
    if (const auto* created = std::get_if<server::SessionCreated>(&*event); created && awaited == "session.created") {
      h.session_id = created->session.id;
      co_return std::nullopt;
    }
    if (const auto* updated = std::get_if<server::SessionUpdated>(&*event); updated && awaited == "session.updated") {
      // The confirmation may leave out the id; the one from session.created is then kept.
      if (updated->session.id) h.session_id = updated->session.id;
      co_return std::nullopt;
    }
  }
}

runtime::Async<std::optional<ProviderError>> handshake_steps(std::shared_ptr<Handshake> h) {
  // Results are named before the test: GCC 12 miscompiles some awaits
  // inside conditions.
  auto created = co_await await_event(*h, "session.created");
  if (created) co_return created;
  auto sent = co_await h->connection->send_text(h->update);
  if (sent) co_return ProviderError{K::Network, "send session.update: " + sent->message};
  auto updated = co_await await_event(*h, "session.updated");
  co_return updated;
}

// The one deadline of both waits; the awaited type names a time-out.
runtime::Async<std::optional<ProviderError>> handshake(std::shared_ptr<Handshake> h) {
  const auto clock = co_await runtime::current_clock();
  runtime::Async<std::optional<ProviderError>> steps = handshake_steps(h);
  // The outer optional is empty when the deadline passed; the inner one is empty on success. Both
  // waits share the 10 s: if session.created takes 7 s, 3 s remain for sending the update and for
  // session.updated.
  auto result = co_await run_until(std::move(steps), clock->now() + kHandshakeLimit);
  if (result) co_return std::move(*result);
  co_return ProviderError{K::Network, fmt::format("timed out waiting for {}", h->awaiting)};
}

// ------------------------------------------------------------ connect

struct ConnectInput {
  SessionRequest request;
  bool pair_supported = false;
  bool is_managed = false;
  std::optional<std::string> api_key;
  Endpoint endpoint;
  Transport transport = Transport::Auto;
  NetConfig net;
  std::shared_ptr<TransportState> state;
};

bool use_relay(const ConnectInput& in) {
  // An explicit relay choice ignores the flags. Auto tries the relay only when it is preferred and
  // hasn't failed before.
  if (in.transport == Transport::Aoq) return true;
  return in.transport == Transport::Auto && in.state->prefer_aoq.load() && !in.state->aoq_failed.load();
}

bool relay_reachable(const ConnectInput& in) {
  // Managed sessions need a credential source for the relay, others a credentials URL, and both
  // need the relay client in the network configuration.
  return in.net.aoq && (in.is_managed ? in.net.managed != nullptr : in.endpoint.aoq_credentials.has_value());
}

// The relay path. This build has no relay client that can open a link, so
// it stops at the precondition check.
std::expected<ProviderSession, ProviderError> aoq_connect(const ConnectInput&) {
  return std::unexpected(ProviderError{K::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"});
}

std::uint32_t random_serial() {
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  return serial;
}

runtime::Async<std::expected<ProviderSession, ProviderError>> open_session(ConnectInput in) {
  // Refers to the coroutine's own copy in the input, so it stays valid across every await below.
  const SessionRequest& request = in.request;
  if (!in.pair_supported) co_return std::unexpected(pair_refusal("qwen", request));
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  if (use_relay(in)) {
    auto relayed = aoq_connect(in);
    if (relayed) co_return std::move(*relayed);
    // Falling back makes sense only in Auto, and not after an Auth error, which is returned to the
    // caller as it is.
    if (in.transport == Transport::Aoq || relayed.error().kind == K::Auth) co_return std::unexpected(relayed.error());
    velm::log::warn(*provider_log(), "aoq unavailable, staying on websocket", kv("provider", "qwen"),
                    kv("error", relayed.error().display()));
    // Remembered in the shared state, so later Auto connects go straight to the websocket instead
    // of failing here again.
    in.state->aoq_failed.store(true);
  }

  // Created before dialling, so an encoder failure costs no connection.
  auto encoder = OpusUplink::create(random_serial());
  if (!encoder) co_return std::unexpected(std::move(encoder.error()));
  auto dial = co_await dial_target(in.net.managed, in.is_managed, std::move(in.api_key), in.endpoint.url);
  if (!dial) co_return std::unexpected(std::move(dial.error()));
  std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + dial->token}};
  auto opened = co_await connect_websocket(std::move(dial->url), std::move(headers), kConnectLimit, in.net.https_proxy);
  if (!opened) {
    ProviderError refused = connect_failure(opened.error(), upgrade_refused);
    // Managed credentials are invalidated only when the service refused them, not on a network or
    // rate error. The pointer can't be null here, since dial_target has already refused a managed
    // session without a source.
    if (in.is_managed && refused.kind == K::Auth) in.net.managed->invalidate();
    co_return std::unexpected(std::move(refused));
  }

  auto h = std::make_shared<Handshake>(Handshake{*opened, qwen_event_json(SessionUpdate{prepared->config}), {}, {}});
  auto failure = co_await handshake(h);
  if (failure) {
    // The polite close gets at most 300 ms, so a peer that doesn't answer can't delay the error;
    // the shutdown then follows in either case.
    runtime::Async<void> closing = h->connection->close(1000, std::string());
    const auto clock = co_await runtime::current_clock();
    co_await run_void_until(std::move(closing), clock->now() + kCloseAllowance);
    h->connection->shutdown();
    co_return std::unexpected(std::move(*failure));
  }

  // The tasks get the relay state only if a later switch to the relay is possible: Auto, reachable
  // and not yet failed. A session fixed to the websocket, or one whose relay attempt just failed,
  // gets null.
  const bool fallback = in.transport == Transport::Auto && relay_reachable(in) && !in.state->aoq_failed.load();
  const auto clock = co_await runtime::current_clock();
  runtime::Runtime* rt = co_await runtime::current_runtime();
  const SessionOpening opening{"qwen", provider_log(), &request, h->session_id, std::move(prepared->warnings), {}, true};
  SessionTaskInput input{h->connection, std::move(*encoder), fallback ? in.state : nullptr, request.target,
                         clock->now()};
  // The callback captures by reference and moves the input out, so it can run only once and only
  // while this frame is alive.
  ProviderSession session = start_session(*rt, opening, [&](runtime::TaskSet& tasks, SessionEnds ends) {
    spawn_session_tasks(tasks, std::move(ends), std::move(input));
  });
  co_return session;
}

std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::Auto: return "Auto";
    case Transport::WebSocket: return "WebSocket";
    case Transport::Aoq: return "Aoq";
  }
  // Reached only by a value outside the enumeration.
  return "Auto";
}

}  // namespace

std::expected<PreparedSession, ProviderError> prepare_session(const SessionRequest& request) {
  // The same step that open_session runs, so the configuration and refusals seen here match those
  // of a real connect for the same request.
  auto prepared = prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return PreparedSession{std::move(prepared->config), std::move(prepared->warnings)};
}

// ------------------------------------------------------------ configuration

namespace {

// The value in double quotes, so that an empty or blank one still shows.
ProviderError refused_value(std::string_view what, std::string_view value, std::string_view hint) {
  std::string message(what);
  append_quoted(message, value);
  message += hint;
  return ProviderError{K::Unsupported, std::move(message)};
}

}  // namespace

std::expected<Endpoint, ProviderError> endpoint_from(const ProviderCredentials& credentials) {
  Endpoint endpoint;
  // An explicit base URL wins: the region and the workspace are then not even read, so an unknown
  // region goes unnoticed.
  if (const std::string* base = credentials.find("baseUrl")) {
    auto parsed = boost::urls::parse_uri(*base);
    if (!parsed) return std::unexpected(ProviderError{K::Unsupported, "qwen baseUrl is not a valid URL"});
    const std::string scheme = ascii_lower(parsed->scheme());
    if (scheme != "ws" && scheme != "wss") {
      return std::unexpected(ProviderError{K::Unsupported, "qwen baseUrl must be ws:// or wss://"});
    }
    endpoint.url = *base;
    // Dedicated hosts are known by their suffix here and by the workspace below. The flag raises
    // the session limit reported in capabilities.
    endpoint.dedicated = std::string_view(parsed->host()).ends_with(kDedicatedSuffix);
  } else {
    const std::string region = ascii_lower(credentials.copy("region").value_or("cn"));
    std::string_view host;
    std::string_view region_id;
    if (region == "cn" || region == "beijing" || region == "cn-beijing") {
      host = kMainlandHost;
      region_id = "cn-beijing";
    } else if (region == "sg" || region == "intl" || region == "singapore" || region == "ap-southeast-1") {
      host = kInternationalHost;
      region_id = "ap-southeast-1";
    } else {
      return std::unexpected(refused_value("unknown DashScope region ", region, " (use cn or intl)"));
    }
    if (const std::string* workspace = credentials.find("workspaceId")) {
      // The suffix brings its own leading dot, so the host reads workspace, region id, suffix. The
      // regional host chosen above is used only without a workspace.
      const std::string dedicated_host = fmt::format("{}.{}{}", *workspace, region_id, kDedicatedSuffix);
      endpoint.url = fmt::format("wss://{}{}", dedicated_host, kRealtimePath);
      endpoint.dedicated = true;
      // The model is part of the relay URL from the start, whereas the websocket URL gets it from
      // endpoint_url when dialling.
      endpoint.aoq_credentials = fmt::format("https://{}{}?model={}", dedicated_host, kRelayCredentialsPath, kDefaultModel);
    } else {
      endpoint.url = fmt::format("wss://{}{}", host, kRealtimePath);
    }
  }
  // Comes last so that an explicit relay URL replaces the derived one, and also works together
  // with a base URL.
  if (const std::string* relay = credentials.find("aoqCredentialsUrl")) endpoint.aoq_credentials = *relay;
  return endpoint;
}

std::expected<Transport, ProviderError> transport_from(const ProviderCredentials& credentials) {
  // Lower-cased first, so the spelling doesn't matter; a refused value is therefore quoted in
  // lower case, TCP as "tcp".
  const std::string value = ascii_lower(credentials.copy("transport").value_or("auto"));
  if (value == "auto") return Transport::Auto;
  if (value == "ws" || value == "websocket") return Transport::WebSocket;
  if (value == "aoq") return Transport::Aoq;
  return std::unexpected(refused_value("unknown qwen transport ", value, " (use auto, ws or aoq)"));
}

namespace {

// application/x-www-form-urlencoded decoding of one query piece.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, ProviderError> endpoint_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(ProviderError{K::Unsupported, "qwen endpoint is not a valid URL"});
  const std::string_view query = parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Names are compared after decoding, so mod%65l counts as model. A bare name without an equals
    // sign counts too, and the URL is then returned untouched, whatever model it names.
    if (form_decode(pair.substr(0, pair.find('='))) == "model") return std::string(url);
  }
  // Goes through the URL type rather than appending text, so a fragment stays behind the query. An
  // existing query a=1 becomes a=1&model= plus the default model; an empty one gets no leading
  // ampersand.
  boost::urls::url out(*parsed);
  std::string new_query(query);
  if (!new_query.empty()) new_query += '&';
  new_query += "model=";
  new_query += kDefaultModel;  // form encoding leaves its characters as they are
  out.set_encoded_query(new_query);
  return std::string(out.buffer());
}

void QwenProvider::describe(std::string& out) const {
  out += "QwenProvider { credentials: ";
  credentials_.describe(out);
  out += ", net: ";
  net_.describe(out);
  out += ", endpoint: Endpoint { url: ";
  // Both URLs pass through the password redaction, since a configured one may carry user
  // information.
  append_quoted(out, redact_url_password(endpoint_.url));
  out += fmt::format(", dedicated: {}, aoq_credentials: ", endpoint_.dedicated);
  if (endpoint_.aoq_credentials) {
    out += "Some(";
    append_quoted(out, redact_url_password(*endpoint_.aoq_credentials));
    out += ')';
  } else {
    out += "None";
  }
  out += fmt::format(" }}, transport: {}, state: TransportState {{ prefer_aoq: {}, aoq_failed: {} }} }}",
                     transport_name(transport_), state_->prefer_aoq.load(), state_->aoq_failed.load());
}

ProviderCapabilities QwenProvider::capabilities() const {
  // One hour for dedicated endpoints and managed accounts, ten minutes for the rest.
  const bool long_sessions = endpoint_.dedicated || credentials_.contains("managed");
  return ProviderCapabilities{1000, std::chrono::seconds(long_sessions ? 3600 : 600), 16000, 24000, true, true};
}

bool QwenProvider::supports_pair(std::optional<Language> source, Language target) const {
  // Every language is in one of the service's two tables.
  return !source || *source != target;
}

runtime::Async<std::expected<ProviderSession, ProviderError>> QwenProvider::connect(const SessionRequest& request) {
  // Everything the operation needs is copied now; it runs when awaited.
  return open_session(ConnectInput{request, supports_pair(request.source, request.target), credentials_.contains("managed"),
                                   credentials_.copy("apiKey"), endpoint_, transport_, net_, state_});
}

std::expected<std::shared_ptr<Provider>, ProviderError> build_qwen_provider(const ProviderCredentials& credentials,
                                                                           const NetConfig& net) {
  // Configuration errors show up here, without any network use, the endpoint's before the
  // transport's. A missing API key is not among them: it is reported when a session is dialled.
  auto endpoint = endpoint_from(credentials);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto transport = transport_from(credentials);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return std::make_shared<QwenProvider>(credentials, net, std::move(*endpoint), *transport);
}

}  // namespace velm::providers::qwen
