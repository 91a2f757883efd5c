/*
 * Builds what surrounds a provider's session: the error for an unsupported language pair, a random
 * label, the channels with their first events, and the detached supervisor. open_session_channels
 * runs first and splits each channel between the engine's session and the task ends;
 * supervise_session follows once the tasks are in their set. Both read the request through the
 * opening's pointer, which must not be null.
 */
#include "kit/session_open.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "kit/supervisor.h"
#include "velm/shared-types/log.h"

namespace velm::providers {

using velm::log::kv;

ProviderError pair_refusal(std::string_view provider, const SessionRequest& request) {
  const std::string source =
      request.source ? fmt::format("Some(\"{}\")", language_code(*request.source)) : std::string("None");
  return ProviderError{ProviderErrorKind::Unsupported,
                       fmt::format("{} cannot translate {} into {}", provider, source, language_code(request.target))};
}

std::string session_label(std::string_view provider) {
  std::array<unsigned char, 4> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  // Two digits per byte keep the suffix at eight: 0x0a prints as "0a".
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", provider, bytes[0], bytes[1], bytes[2], bytes[3]);
}

SessionChannels open_session_channels(const SessionOpening& opening) {
  const SessionRequest& request = *opening.request;
  if (!opening.takes_glossary && (!request.glossary_terms.empty() || request.context)) {
    velm::log::debug(*opening.log, "glossary/context ignored (unsupported)", kv("provider", opening.provider));
  }
  auto [uplink_tx, uplink_rx] = new_uplink_channel();
  auto [events_tx, events_rx] = new_event_channel();
  auto [control_tx, control_rx] = new_control_channel();
  (void)events_tx.try_send(event::Started{opening.session_id});
  // The receiver is still local here, so nothing could make room for a waiting send; each event is
  // only offered, and a refusal is ignored.
  for (const std::string& warning : opening.warnings) (void)events_tx.try_send(event::Warning{warning});
  if (!opening.preset_fallback.empty() && std::holds_alternative<VoicePreset>(request.voice)) {
    (void)events_tx.try_send(event::Warning{
        fmt::format("{} does not support voice presets; using {}", opening.provider, opening.preset_fallback)});
  }
  // The empty braces make the session's cancellation token, which start_session copies before it
  // moves the ends away.
  return SessionChannels{ProviderSession{std::move(uplink_tx), std::move(events_rx), std::move(control_tx)},
                         SessionEnds{std::move(uplink_rx), std::move(events_tx), std::move(control_rx), {}}};
}

void supervise_session(runtime::Runtime& rt, std::unique_ptr<runtime::TaskSet> tasks,
                       runtime::CancellationToken cancel, const SessionOpening& opening) {
  // The detached supervisor can outlive the opening, so it gets its own copy of the name instead
  // of the view.
  rt.spawn(session_supervisor(std::move(tasks), std::move(cancel), std::string(opening.provider)));
  const SessionRequest& request = *opening.request;
  velm::log::info(*opening.log, "session opened", kv("provider", opening.provider),
                  kv("stream", fmt_stream_side(request.side)), kv("target", language_code(request.target)));
}

}  // namespace velm::providers
