/*
 * Converts the settings to and from one JSON object, and reads the overlay part and a provider
 * credential input. The writer and the reader each list the keys by hand, so a new setting must be
 * added to both write_settings and deserialize_settings to survive a round trip. Nested parts go
 * through the functions for their own types.
 */
#include "velm/shared-types/settings.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm {

// The values come from Settings and its member types, so a default is changed there and not here.
Settings default_settings() { return Settings{}; }

void write_settings(std::string& out, const Settings& s) {
  json::ObjectWriter object(out);
  write_language_pair_field(object, s.languages);
  write_channel_state_field(object, "defaultChannels", s.default_channels);
  object.string("overlayPolicy", overlay_policy_text(s.overlay_policy));
  // The overlay object must be closed before the outer object gets its next member, because both
  // append to the same text.
  json::ObjectWriter overlay = object.object("overlay");
  overlay.f32("fontScale", s.overlay.font_scale);
  overlay.u64("autoHideControlsMs", s.overlay.auto_hide_controls_ms);
  overlay.optional_bool("hideWhileScreenSharing", s.overlay.hide_while_screen_sharing);
  overlay.close();
  write_hotkeys_field(object, s.hotkeys);
  write_region_field(object, s.region);
  object.boolean("saveTranscripts", s.save_transcripts);
  object.boolean("voiceCloneEnabled", s.voice_clone_enabled);
  // The consent time is separate from the flag above: switching the flag off does not drop the
  // time here.
  object.optional_u64("voiceCloneConsentUnixMs", s.voice_clone_consent_unix_ms);
  object.boolean("listenOriginalVoice", s.listen_original_voice);
  object.optional_string("listenOutputDevice", s.listen_output_device);
  object.boolean("polishEnabled", s.polish_enabled);
  object.string("uiLanguage", s.ui_language);
  object.boolean("onboardingDone", s.onboarding_done);
  object.close();
}

std::string serialize_settings(const Settings& settings) {
  std::string out;
  // Saves regrowing the string while members are appended. It is no limit: a longer text still
  // grows the string.
  out.reserve(640);
  write_settings(out, settings);
  return out;
}

json::ReadResult<OverlayPolicy> deserialize_overlay_policy(const boost::json::value& v) {
  return json::read_enum<OverlayPolicy>(v, kOverlayPolicyTexts);
}

// hide_while_screen_sharing has three states: true, false and unset. The field is therefore read
// through optional_of and marked Presence::optional, while the other two are plain values.
json::ReadResult<OverlaySettings> deserialize_overlay_settings(const boost::json::value& v) {
  using json::field;
  OverlaySettings overlay;
  auto status = json::read_record(
      v, "OverlaySettings",
      {
          field<json::read_f32>("fontScale", overlay.font_scale),
          field<json::read_u32>("autoHideControlsMs", overlay.auto_hide_controls_ms),
          field<json::optional_of<json::read_bool>>("hideWhileScreenSharing",
                                                    overlay.hide_while_screen_sharing,
                                                    json::Presence::optional),
      });
  if (!status) return std::unexpected(std::move(status.error()));
  return overlay;
}

// Only voiceCloneConsentUnixMs and listenOutputDevice are marked Presence::optional. Think of this
// when adding a key, because settings saved earlier will not contain it.
json::ReadResult<Settings> deserialize_settings(const boost::json::value& v) {
  using json::field;
  using json::Presence;
  Settings s;
  auto status = json::read_record(
      v, "Settings",
      {
          field<deserialize_language_pair>("languages", s.languages),
          field<deserialize_channel_state>("defaultChannels", s.default_channels),
          field<deserialize_overlay_policy>("overlayPolicy", s.overlay_policy),
          field<deserialize_overlay_settings>("overlay", s.overlay),
          field<deserialize_hotkeys>("hotkeys", s.hotkeys),
          field<deserialize_region>("region", s.region),
          field<json::read_bool>("saveTranscripts", s.save_transcripts),
          field<json::read_bool>("voiceCloneEnabled", s.voice_clone_enabled),
          field<json::optional_of<json::read_u64>>("voiceCloneConsentUnixMs",
                                                   s.voice_clone_consent_unix_ms, Presence::optional),
          field<json::read_bool>("listenOriginalVoice", s.listen_original_voice),
          field<json::optional_of<json::read_string>>("listenOutputDevice", s.listen_output_device,
                                                      Presence::optional),
          field<json::read_bool>("polishEnabled", s.polish_enabled),
          field<json::read_string>("uiLanguage", s.ui_language),
          field<json::read_bool>("onboardingDone", s.onboarding_done),
      });
  // A failed read rejects the settings as a whole, and no defaults are mixed in here. A caller
  // that wants to fall back can use default_settings.
  if (!status) return std::unexpected(std::move(status.error()));
  return s;
}

// The id must be one of the known provider kinds, while field and value are taken as plain strings
// and are not matched against the provider here. The value is the credential itself, so keep the
// result out of logs.
json::ReadResult<ProviderCredentialInput> deserialize_provider_credential_input(
    const boost::json::value& v) {
  using json::field;
  ProviderCredentialInput input;
  auto status = json::read_record(v, "ProviderCredentialInput",
                                  {
                                      field<deserialize_credential_provider>("id", input.id),
                                      field<json::read_string>("field", input.field),
                                      field<json::read_string>("value", input.value),
                                  });
  if (!status) return std::unexpected(std::move(status.error()));
  return input;
}

}  // namespace velm
