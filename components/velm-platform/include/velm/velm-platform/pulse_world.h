// The device world on libpulse: PulseAudio, or PipeWire through its pulse
// server. One threaded main loop per world runs every server callback; the
// workers lock it only for the short calls that move samples, and never wait
// inside it. The world reconnects by itself after the server went away.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velm/velm-audio/backend.h"
#include "velm/velm-platform/device_world.h"

namespace velm::platform {

struct PulseWorldOptions {
  std::optional<std::string> server;  // a server address; none: libpulse's own choice (PULSE_SERVER, the session)
  std::string app_name = "Velmora";   // how the server lists our streams
};

// The world on the sound server. When none answers yet (autospawn is never
// asked for), it lists no devices and every call fails with the reason, until
// a call finds one; fails only when its own loop cannot start.
std::expected<std::shared_ptr<DeviceWorld>, AudioError> pulse_world_new(PulseWorldOptions options = {});

// The program's audio backend on the sound server, with the virtual
// microphone in place and the meeting-app volume ledger in `data_dir` (none:
// in memory only). For select_audio_backend.
std::expected<std::shared_ptr<audio::AudioBackend>, AudioError> pulse_audio_backend_new(
    PulseWorldOptions options = {}, std::optional<std::filesystem::path> data_dir = std::nullopt);

// The engine's backend: the fake when VELM_FAKE_AUDIO is exactly "1", else
// the sound server's (also while none runs yet).
std::shared_ptr<audio::AudioBackend> select_platform_audio_backend(
    std::optional<std::filesystem::path> data_dir = std::nullopt);

}  // namespace velm::platform
