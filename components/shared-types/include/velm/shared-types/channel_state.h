// What a session delivers: subtitles, Listen (with the original's volume),
// Speak (with its mode), and the live push-to-talk and mute controls.
//
// Usage:
//   velm::ChannelState c = velm::default_channel_state();
//   velm::write_channel_state_field(obj, "channels", c);
//   auto read = velm::deserialize_channel_state(value);   // micMuted may be absent
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

enum class SpeakMode : std::uint8_t { off, push_to_talk, continuous };

inline constexpr std::array<std::string_view, 3> kSpeakModeTexts = {"off", "pushToTalk", "continuous"};

constexpr std::string_view speak_mode_text(SpeakMode mode) {
  return kSpeakModeTexts[static_cast<std::size_t>(mode)];
}

struct ChannelState {
  bool subtitles = true;                         // the other side is subtitled
  bool listen = true;                            // the other side's translation plays to the user
  SpeakMode speak_mode = SpeakMode::push_to_talk;  // when the user's translation is spoken
  bool push_to_talk_pressed = false;             // live: the push-to-talk control is held
  std::uint8_t original_volume_percent = 20;     // the original's level while listening, percent
                                                 // (0-255 held; the volume command caps at 100)
  bool mic_muted = false;                        // nothing of the user goes to the virtual mic
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// The default channel state of the settings.
constexpr ChannelState default_channel_state() { return ChannelState{}; }

// Appends the field `key` ("channels", "defaultChannels") with the six keys in order.
void write_channel_state_field(json::ObjectWriter& object, std::string_view key,
                               const ChannelState& state);

// Five keys required; a missing "micMuted" reads as false; nothing clamped.
json::ReadResult<ChannelState> deserialize_channel_state(const boost::json::value& v);
json::ReadResult<SpeakMode> deserialize_speak_mode(const boost::json::value& v);

}  // namespace velm
