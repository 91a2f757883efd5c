/*
 * Converts a ChannelState to and from a JSON object with the same six keys in both directions, so
 * a key renamed on one side only would stop written records from reading back.
 */
#include "velm/shared-types/channel_state.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm {

void write_channel_state_field(json::ObjectWriter& object, std::string_view key,
                               const ChannelState& state) {
  // `channels` appends to the same buffer as `object`, so nothing may go through `object` until
  // `close()` has added the brace.
  json::ObjectWriter channels = object.object(key);
  channels.boolean("subtitles", state.subtitles);
  channels.boolean("listen", state.listen);
  channels.string("speakMode", speak_mode_text(state.speak_mode));
  channels.boolean("pushToTalkPressed", state.push_to_talk_pressed);
  channels.u64("originalVolumePercent", state.original_volume_percent);
  channels.boolean("micMuted", state.mic_muted);
  channels.close();
}

json::ReadResult<SpeakMode> deserialize_speak_mode(const boost::json::value& v) {
  return json::read_enum<SpeakMode>(v, kSpeakModeTexts);
}

json::ReadResult<ChannelState> deserialize_channel_state(const boost::json::value& v) {
  using json::field;
  ChannelState state;  // micMuted keeps false when absent
  // The order of the fields matters: a JSON array is also accepted and matched by position, so
  // five elements leave micMuted false, while four fail with an invalid length.
  auto status = json::read_record(
      v, "ChannelState",
      {
          field<json::read_bool>("subtitles", state.subtitles),
          field<json::read_bool>("listen", state.listen),
          field<deserialize_speak_mode>("speakMode", state.speak_mode),
          field<json::read_bool>("pushToTalkPressed", state.push_to_talk_pressed),
          field<json::read_u8>("originalVolumePercent", state.original_volume_percent),
          field<json::read_bool>("micMuted", state.mic_muted, json::Presence::defaulted),
      });
  if (!status) return std::unexpected(std::move(status.error()));
  return state;
}

}  // namespace velm
