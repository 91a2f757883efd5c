#pragma once

// The provider for the Seed speech-translation service: 16-bit PCM goes up
// in 80 ms protocol-buffer frames over a WebSocket, subtitles and
// synthesized speech come back the same way.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seed/wire.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers::seed {

inline constexpr std::string_view kDefaultUrl = "wss://openspeech.bytedance.com/api/v4/ast/v2/translate";
inline constexpr std::size_t kGlossaryLimit = 1000;  // hot words and term pairs together
// The stock voices; the first is the default.
inline constexpr std::array<std::string_view, 2> kStockVoices{"zh_female_vv_uranus_bigtts",
                                                              "zh_male_jingqiangkanye_emo_mars_bigtts"};

// The glossary as the service takes it; none when no term is usable.
struct SeedCorpus {
  std::optional<Corpus> corpus;
  std::size_t dropped = 0;  // new terms beyond the limit
};
SeedCorpus build_seed_corpus(const std::vector<GlossaryEntry>& terms);

// What StartSession asks for, derived from a request without any I/O.
struct SessionPlan {
  RequestParams params;               // no corpus yet
  std::vector<std::string> warnings;  // offered after Started
};
// Unsupported with the reason when the pair or the voice cannot be served.
std::expected<SessionPlan, ProviderError> plan_session(const SessionRequest& request);

// The StartSession request of a plan.
TranslateRequest start_session_request(const std::string& session_id, const RequestParams& params);

// A new random (version 4) UUID, lower-case hyphenated.
std::string random_uuid();

class SeedProvider final : public Provider {
 public:
  SeedProvider(ProviderCredentials credentials, NetConfig net, std::string url)
      : credentials_(std::move(credentials)), net_(std::move(net)), url_(std::move(url)) {}

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return ProviderKind::seed; }
  ProviderCapabilities capabilities() const override;
  bool supports_pair(std::optional<Language> source, Language target) const override;
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

  const std::string& url() const { return url_; }

 private:
  ProviderCredentials credentials_;  // reads "apiKey", or "appId" and "accessToken"
  NetConfig net_;
  std::string url_;  // ws:// or wss://
};

// The factory's Seed branch: the "baseUrl" credential must be a ws:// or
// wss:// URL (Unsupported otherwise); without it the default endpoint.
std::expected<std::shared_ptr<Provider>, ProviderError> build_seed_provider(const ProviderCredentials& credentials,
                                                                           const NetConfig& net);

}  // namespace velm::providers::seed
