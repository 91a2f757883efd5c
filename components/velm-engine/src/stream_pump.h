// The inner loop of one provider connection of a side: audio up every
// 20 ms, provider events into subtitle segments and translated speech.
#pragma once

#include <cstdint>
#include <optional>

#include "stream_records.h"
#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/wait.h"

namespace velm::engine {

struct PumpInputs {
  providers::ProviderCapabilities capabilities;  // speech_output cleared unless speech is wanted
  StreamContext& context;                        // lent by the stream task
  providers::ProviderSession session;            // released when the pump returns
  std::uint64_t connection = 0;                  // numbers item keys ("2:item_7")
  StreamMode mode;                               // as the connection was opened
};

namespace pump_exit {
struct Stopped {};
struct Reconnect {
  std::optional<providers::ProviderError> error;  // a retryable kind, or none
};
struct Failed {
  providers::ProviderError error;
};
struct ModeChanged {};
}  // namespace pump_exit
using PumpExit = std::variant<pump_exit::Stopped, pump_exit::Reconnect, pump_exit::Failed, pump_exit::ModeChanged>;

runtime::Async<PumpExit> run_stream_pump(PumpInputs inputs);

}  // namespace velm::engine
