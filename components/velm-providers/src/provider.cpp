/*
 * Creates the channels that carry a provider session's uplink audio, its events and its control
 * messages, each sized by its own capacity constant and returned as a sender and receiver pair.
 */
#include "velm/velm-providers/provider.h"

namespace velm::providers {

std::pair<runtime::Sender<UplinkAudio>, runtime::Receiver<UplinkAudio>> new_uplink_channel() {
  return runtime::channel<UplinkAudio>(kUplinkCapacity);
}

std::pair<runtime::Sender<ProviderEvent>, runtime::Receiver<ProviderEvent>> new_event_channel() {
  return runtime::channel<ProviderEvent>(kEventCapacity);
}

std::pair<runtime::Sender<SessionControl>, runtime::Receiver<SessionControl>> new_control_channel() {
  return runtime::channel<SessionControl>(kControlCapacity);
}

}  // namespace velm::providers
