/*
 * Makes the sounds of a meeting and listens for the translation. Text becomes PCM through
 * espeak-ng, a `Voice` writes it into a named pipe, and a pacat process kept alive by a shell loop
 * plays it into a sink. `SoundStage` holds two such voices, the meeting app's and the user's, and
 * a recorder on the virtual microphone. `start` must come before anything is said, and
 * `record_virtual_mic` before the microphone is asked about or cleared.
 */
#include "sound_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "velm/velm-platform/endpoints.h"

namespace velm::meeting_test {

using platform::testing::Child;
using platform::testing::PulseDaemon;

namespace {

// Little-endian, built from the highest byte down; the caller makes sure four bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The samples of a WAV file's "data" chunk.
std::string wav_data(const std::string& wav) {
  // Chunks begin after the 12-byte RIFF header. A 16-byte "fmt " chunk at 12 puts the next one at
  // 36, and if that is "data" its samples start at 44.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = read_u32(wav, at + 4);
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, std::min<std::size_t>(size, wav.size() - at - 8));
    // Chunks are padded to an even length, and the pad byte is not part of `size`.
    at += 8 + size + (size & 1);
  }
  return {};
}

constexpr double kVoiceTone = 440.0;  // the loopback service's translated voice

// The clips are bare samples without a header, so the player has to be told the format of
// espeak-ng's output.
const char* kPlayerFormat[] = {"--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=1",
                               "--latency-msec=20"};

}  // namespace

std::string speech(const std::filesystem::path& folder, const std::string& text) {
  const auto file = folder / "speech.wav";
  Child espeak({"espeak-ng", "-v", "en-us", "-s", "190", "-w", file.string(), text}, {});
  if (espeak.wait() != 0) throw std::runtime_error("espeak-ng failed on: " + text);
  std::ifstream in(file, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return wav_data(wav);
}

Voice::Voice(const PulseDaemon& pulse, const std::filesystem::path& launcher, const std::filesystem::path& player,
             const std::string& sink, const std::filesystem::path& fifo) {
  // `mkfifo` fails on an existing path, and `SoundStage::start` uses the same paths each time.
  std::filesystem::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  // Read-write: the open does not wait for the reader, and the player never
  // sees an end of input between clips.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + fifo.string());
  ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  // The player ends when the server goes away; after a short pause, as a
  // program waits before it reconnects, the next one reads on.
  std::string loop = "while :; do \"$0\"";
  for (const char* option : kPlayerFormat) loop += std::string(" ") + option;
  loop += " --device=" + sink + " < \"$1\" || sleep 0.1; done";
  // After -c and the script, the shell takes the next arguments as $0 and $1: the player and the
  // pipe.
  player_ = std::make_unique<Child>(std::vector<std::string>{launcher.string(), "-c", loop, player.string(),
                                                             fifo.string()},
                                    pulse.env());
}

Voice::~Voice() {
  // The player goes first; closing the pipe's writer before it would show it an end of input.
  player_.reset();
  ::close(fd_);
}

void Voice::say(const std::string& pcm) {
  for (std::size_t at = 0; at < pcm.size();) {
    // A write may take only part of the clip, so the loop goes on from there. It returns once
    // everything is in the pipe, which is before it has been heard.
    const ssize_t n = ::write(fd_, pcm.data() + at, pcm.size() - at);
    if (n <= 0) throw std::runtime_error("the player's pipe refused the clip");
    at += static_cast<std::size_t>(n);
  }
}

SoundStage::SoundStage(const PulseDaemon& pulse, const std::filesystem::path& folder)
    : pulse_(pulse), folder_(folder / "sound"), app_launcher_(folder_ / "zoom"), app_player_(folder_ / "zoom.real") {
  std::filesystem::create_directories(folder_);
  // The meeting app is known by its programs' file names.
  for (const auto& [from, to] : {std::pair{"/bin/sh", app_launcher_}, std::pair{"/usr/bin/pacat", app_player_}}) {
    // The shell copy runs the loop and the pacat copy plays, so the stream belongs to a program
    // called zoom.real, the name `app_volume_percent` looks for.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  }
}

void SoundStage::start() {
  // Both old voices go before new ones are made, as the new ones replace the pipes at the same
  // paths.
  app_.reset();
  user_.reset();
  app_ = std::make_unique<Voice>(pulse_, app_launcher_, app_player_, "speakers", folder_ / "app.fifo");
  // The sound server's default source is the monitor of "line".
  user_ = std::make_unique<Voice>(pulse_, "sh", "pacat", "line", folder_ / "user.fifo");
}

void SoundStage::record_virtual_mic() {
  virtual_mic_.reset();
  recorded_.clear();
  first_heard_unix_ms_.reset();
  virtual_mic_ = std::make_unique<platform::testing::Recorder>(pulse_, std::string(platform::kMicSourceId));
}

void SoundStage::app_says(const std::string& text) { app_->say(speech(folder_, text)); }

void SoundStage::user_says(const std::string& text) { user_->say(speech(folder_, text)); }

void SoundStage::forget_virtual_mic_sound() {
  // Fetches what the recorder already holds before clearing, or older sound would turn up in the
  // next check.
  virtual_mic_->read(recorded_);
  recorded_.clear();
  first_heard_unix_ms_.reset();
}

bool SoundStage::virtual_mic_heard() {
  // A hit stays until `forget_virtual_mic_sound` or `record_virtual_mic` resets it.
  if (first_heard_unix_ms_) return true;
  virtual_mic_->read(recorded_);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // 20 ms windows, 10 ms apart; the samples after a window's start arrived
  // that much earlier than now.
  std::size_t at = 0;
  for (; at + 960 <= recorded_.size(); at += 480) {
    const auto reading = platform::testing::read_tone(std::span(recorded_).subspan(at, 960), kVoiceTone);
    if (reading.share > 0.6 && reading.level_dbfs > -30.0) {
      // 48 samples are 1 ms: with 4800 samples from the window's start to the buffer's end, the
      // tone began 100 ms before `now`.
      first_heard_unix_ms_ = now - static_cast<std::int64_t>((recorded_.size() - at) / 48);
      recorded_.clear();
      return true;
    }
  }
  // Keeps the tail that filled no window, so a tone across two polls is not missed. Of 2000
  // samples, windows at 0, 480 and 960 are checked and the last 560 stay.
  recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(at));
  return false;
}

std::optional<int> SoundStage::app_volume_percent() const {
  const auto listed = pulse_.pactl({"list", "sink-inputs"});
  if (!listed) return std::nullopt;
  const std::string program = "application.process.binary = \"zoom.real\"";
  for (std::size_t at = listed->find("Sink Input #"); at != std::string::npos;) {
    const std::size_t next = listed->find("Sink Input #", at + 1);
    const std::string block = listed->substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Advanced before the `continue` below; after the last block it is npos, which ends the loop.
    at = next;
    if (block.find(program) == std::string::npos) continue;
    const std::size_t volume = block.find("\tVolume:");
    const std::size_t percent = block.find('%', volume);
    if (volume == std::string::npos || percent == std::string::npos) return std::nullopt;
    // Walks back from the first percent sign over its digits, so "32768 /  50%" gives 50. With
    // several channels, the first one listed counts.
    std::size_t digits = percent;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(block[digits - 1]))) --digits;
    return std::stoi(block.substr(digits, percent - digits));
  }
  return std::nullopt;
}

}  // namespace velm::meeting_test
