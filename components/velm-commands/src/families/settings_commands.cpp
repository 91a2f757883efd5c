// The user's settings, read and replaced whole, and which providers have
// credentials.
#include "support.h"
#include "velm/velm-commands/hotkey_control.h"
#include "velm/velm-providers/credentials.h"

namespace velm::commands {

namespace {

// Answers the settings the engine holds, replaces them through the engine, and reports for each
// provider in this array whether it has credentials. The array's order is the order of the JSON
// entries.
constexpr std::array<ProviderKind, 4> kListedProviders = {ProviderKind::openai, ProviderKind::gemini,
                                                          ProviderKind::qwen, ProviderKind::seed};

Reply get_settings(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  return serialize_settings(engine->current_settings());
}

Reply update_settings(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(settings, call.arg<deserialize_settings>("settings"));
  auto stored = engine->update_settings(settings);
  // A refused update returns before the hotkeys are applied, so the shortcuts in use stay as they
  // were. Both the hotkeys and the reply come from the stored settings, not from those sent.
  if (!stored) return std::unexpected(reject(stored.error()));
  (void)apply_hotkeys(call.app(), stored->hotkeys);
  return serialize_settings(*stored);
}

Reply get_provider_status(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  const std::shared_ptr<engine::ProviderCredentialSource> source = engine->credential_source();
  return json_array(kListedProviders, [&](std::string& out, ProviderKind kind) {
    const auto credentials = source->credentials(kind);
    json::ObjectWriter object(out);
    object.string("id", fmt_provider_kind(kind));
    // The check runs only when the source returned credentials. A provider without them stays in
    // the list with configured false.
    object.boolean("configured", credentials && providers::credentials_configured(kind, *credentials));
    object.optional_string("credentialSource", source->source_name(kind));
    object.close();
  });
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.in_place("get_settings", get_settings);
  table.in_place("update_settings", update_settings);
  table.in_place("get_provider_status", get_provider_status);
}

}  // namespace velm::commands
