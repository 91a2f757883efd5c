// The user's settings: one record (value-initialized: the defaults), written whole as one JSON text (the
// stored row, the settings replies and the "settings:changed" event).
//
// Usage:
//   velm::Settings s = velm::default_settings();     // the one source of defaults
//   std::string text = velm::serialize_settings(s);
//   velm::write_settings(buffer, s);                 // appends into a reused buffer
//   auto read = velm::deserialize_settings(value);   // strict; no defaults merged
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/channel_state.h"
#include "velm/shared-types/hotkeys.h"
#include "velm/shared-types/json_error.h"
#include "velm/shared-types/language_pair.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/region.h"

namespace velm {

// When the subtitle overlay shows.
enum class OverlayPolicy : std::uint8_t { auto_, manual, never };

inline constexpr std::array<std::string_view, 3> kOverlayPolicyTexts = {"auto", "manual", "never"};

constexpr std::string_view overlay_policy_text(OverlayPolicy policy) {
  return kOverlayPolicyTexts[static_cast<std::size_t>(policy)];
}

struct OverlaySettings {
  float font_scale = 1.0f;                             // scale of the subtitle text
  std::uint32_t auto_hide_controls_ms = 2000;          // ms after the pointer leaves; 0 never
  std::optional<bool> hide_while_screen_sharing;       // the user's answer; none: undecided
  friend bool operator==(const OverlaySettings&, const OverlaySettings&) = default;
};

struct Settings {
  LanguagePair languages;                                 // pair new sessions start with
  ChannelState default_channels;                          // channels new sessions start with
  OverlayPolicy overlay_policy = OverlayPolicy::auto_;
  OverlaySettings overlay;
  Hotkeys hotkeys;
  Region region = Region::auto_;
  bool save_transcripts = true;                           // meetings stay in the history
  bool voice_clone_enabled = true;
  std::optional<std::uint64_t> voice_clone_consent_unix_ms;  // none: no consent
  bool listen_original_voice = true;
  std::optional<std::string> listen_output_device;       // device uid; none: system output
  bool polish_enabled = true;
  std::string ui_language = "zh-CN";                      // free text
  bool onboarding_done = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The argument of saving a provider credential.
struct ProviderCredentialInput {
  ProviderKind id = ProviderKind::openai;
  std::string field;  // the credential key's name, such as "apiKey"
  std::string value;  // the secret: never log it
};

Settings default_settings();

// The compact JSON text of the record, keys in field order.
std::string serialize_settings(const Settings& settings);
// Appends the same text to `out`.
void write_settings(std::string& out, const Settings& settings);

json::ReadResult<Settings> deserialize_settings(const boost::json::value& v);
json::ReadResult<OverlayPolicy> deserialize_overlay_policy(const boost::json::value& v);
json::ReadResult<OverlaySettings> deserialize_overlay_settings(const boost::json::value& v);
json::ReadResult<ProviderCredentialInput> deserialize_provider_credential_input(
    const boost::json::value& v);

}  // namespace velm
