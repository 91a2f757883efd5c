#pragma once

// The task pair that carries one open Seed session: the sending half cuts
// the engine's PCM into 80 ms AudioFrames and obeys the control channel;
// the receiving half decodes the service's responses and hands the
// normaliser's events to the engine. They share one stop signal.

#include <cstddef>
#include <memory>
#include <string>

#include "kit/session_open.h"
#include "kit/ws.h"
#include "seed/normalize.h"

namespace velm::providers::seed {

inline constexpr std::size_t kFrameBytes = 2560;   // 1280 samples, 80 ms at 16 kHz
inline constexpr std::size_t kCommitFrames = 13;   // 1.04 s of silence after a commit

struct SeedSessionInput {
  std::shared_ptr<WsConnection> connection;
  std::string session_id;  // carried by every request
  std::string mode;        // "s2s" or "s2t"; repeated by UpdateCorpus
  SeedNormalizer normalizer;
};

// Spawns both halves into `tasks`; "session task finished" is logged once
// both have ended.
void spawn_seed_session(runtime::TaskSet& tasks, SessionEnds ends, SeedSessionInput input);

}  // namespace velm::providers::seed
