// The sounds around the program on the test's private sound server: a
// meeting app (a shell under Zoom's launcher name whose child, a copy of
// pacat under Zoom's program name, plays speech to the speakers), the user speaking into the microphone (the default source
// is the monitor of the sink their voice is played into), and "Velmora Mic"
// recorded as the meeting app records it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pulse_daemon.h"

namespace velm::meeting_test {

// espeak-ng's speech of `text` as 16-bit mono PCM at 22050 Hz.
std::string speech(const std::filesystem::path& folder, const std::string& text);

// A player that stays connected and plays what it is handed, as a meeting
// app's voice stream does: silence between clips. Like a program that keeps
// running when the sound server goes away, its process (`launcher`, a shell
// or a copy of one) stays and plays again from a new stream once the server
// is back.
class Voice {
 public:
  // `player` is pacat or a copy of it; `sink` where it plays.
  Voice(const platform::testing::PulseDaemon& pulse, const std::filesystem::path& launcher,
        const std::filesystem::path& player, const std::string& sink, const std::filesystem::path& fifo);
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  void say(const std::string& pcm);
  pid_t pid() const { return player_->pid(); }

 private:
  int fd_ = -1;  // the FIFO's writing end, open before the player reads it
  std::unique_ptr<platform::testing::Child> player_;
};

// The meeting app, the user's microphone and the recorder of "Velmora Mic"
// on one sound server.
class SoundStage {
 public:
  SoundStage(const platform::testing::PulseDaemon& pulse, const std::filesystem::path& folder);

  // Starts the meeting app and the user's microphone.
  void start();
  // Starts recording "Velmora Mic" (again) once the program made it.
  void record_virtual_mic();
  void app_says(const std::string& text);
  void user_says(const std::string& text);
  // Whether the translation's voice (the service's tone) came from "Velmora
  // Mic" since recording started; the wall clock (ms) it started, once it did.
  bool virtual_mic_heard();
  std::optional<std::int64_t> virtual_mic_first_heard_unix_ms() const { return first_heard_unix_ms_; }
  // Listens for the next sound from "Velmora Mic": what came so far is dropped.
  void forget_virtual_mic_sound();
  // The meeting app's playback volume in percent, as the sound server lists it.
  std::optional<int> app_volume_percent() const;
  // The meeting app's top process.
  pid_t app_pid() const { return app_->pid(); }

 private:
  const platform::testing::PulseDaemon& pulse_;
  std::filesystem::path folder_;
  std::filesystem::path app_launcher_;
  std::filesystem::path app_player_;
  std::unique_ptr<Voice> app_;
  std::unique_ptr<Voice> user_;
  std::unique_ptr<platform::testing::Recorder> virtual_mic_;
  std::vector<float> recorded_;
  std::optional<std::int64_t> first_heard_unix_ms_;
};

}  // namespace velm::meeting_test
