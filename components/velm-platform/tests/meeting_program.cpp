// A stand-in for the program in the killed-program test: it opens a meeting
// capture of the given process (which turns the app down) and waits to be
// killed. Arguments: server address, data folder, app pid.
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "velm/velm-platform/pulse_world.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::uint32_t pid = 0;
  std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), pid);
  auto backend = velm::platform::pulse_audio_backend_new({.server = argv[1]}, std::filesystem::path(argv[2]));
  if (!backend) return 1;
  auto [producer, consumer] = velm::audio::make_sample_ring(48'000);
  velm::audio::FanOut sink;
  sink.outputs.push_back(std::move(producer));
  auto stream = (*backend)->open_meeting_capture({velm::audio::MeetingTarget::Pid{pid}}, std::move(sink));
  if (!stream) return 1;
  for (;;) ::pause();
}
