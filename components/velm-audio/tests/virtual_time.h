// Helpers for driving the fake backend's workers on virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>

#include "velm/velm-audio/backend.h"
#include "velm/velm-runtime/clock.h"

namespace velm::audio::virtual_time {

// Stops the streams from a helper thread while this thread moves virtual time
// on, as the workers only see the cleared flag when their sleep ends.
// Returns the number of 10 ms steps it took.
inline int stop_on_virtual_time(runtime::VirtualClock& clock, std::initializer_list<AudioStream*> streams) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    for (AudioStream* stream : streams) (void)stream->stop();
    stopped = true;
  });
  int steps = 0;
  while (!stopped) {
    clock.advance(std::chrono::milliseconds(10));
    ++steps;
  }
  stopper.join();
  return steps;
}

}  // namespace velm::audio::virtual_time
