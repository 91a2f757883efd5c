#pragma once

// The two tasks that carry a live OpenAI session: the uplink owns the
// sending half of the WebSocket, the reader the receiving half.

#include <memory>
#include <string>
#include <variant>

#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/cancel.h"
#include "kit/ws.h"

namespace velm::providers::openai {

// From the uplink task to the reader task.
namespace signal {
struct WriteFailed {
  ProviderError error;
};
struct Flushed {};
struct CloseSent {};
}  // namespace signal
using UplinkSignal = std::variant<signal::WriteFailed, signal::Flushed, signal::CloseSent>;
inline constexpr std::size_t kSignalCapacity = 8;

inline constexpr std::size_t kChunkBytes = 9600;  // 200 ms of 16-bit mono PCM at 24 kHz

runtime::Async<void> openai_uplink_task(std::shared_ptr<ConnectionShare> connection,
                                        runtime::Receiver<UplinkAudio> uplink,
                                        runtime::Receiver<SessionControl> control,
                                        runtime::Sender<UplinkSignal> signals, runtime::CancellationToken cancel);

runtime::Async<void> openai_reader_task(std::shared_ptr<ConnectionShare> connection,
                                        runtime::Sender<ProviderEvent> events,
                                        runtime::Receiver<UplinkSignal> signals, runtime::CancellationToken cancel,
                                        std::string label, bool speak);

// The text of a received frame: text as it is, binary decoded as UTF-8
// with invalid sequences replaced.
std::string frame_text(WsRead& frame);

}  // namespace velm::providers::openai
