#pragma once

// An offline provider that plays a fixed bilingual business conversation as
// subtitles. Its timeline follows the amount of uplink audio, not the clock:
// every `utterance_every` of audio it starts the next scripted line, reveals
// it in steps of 0.3 s of audio, and returns a short chime in place of
// translated speech when speech is wanted.

#include <chrono>
#include <cstdint>
#include <vector>

#include "velm/velm-providers/provider.h"

namespace velm::providers {

class MockProvider final : public Provider {
 public:
  explicit MockProvider(std::chrono::nanoseconds utterance_every) : utterance_every_(utterance_every) {}

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return ProviderKind::mock; }
  ProviderCapabilities capabilities() const override;
  bool supports_pair(std::optional<Language>, Language) const override { return true; }
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

  std::chrono::nanoseconds utterance_every() const { return utterance_every_; }

 private:
  std::chrono::nanoseconds utterance_every_;  // uplink time between line starts
};

// 0.8 s of a two-tone chime: 19,200 samples of 16-bit LE mono PCM at 24 kHz.
const std::vector<std::uint8_t>& mock_chime_pcm();

}  // namespace velm::providers
