// A provider session under test against the loopback WebSocket server, on
// virtual time: the server, the runtime and the session, and the session's
// events as they reach the client.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <variant>

#include "test_support.h"
#include "velm/velm-providers/provider.h"
#include "ws_server.h"

namespace velm::providers::testing {

class LoopbackSession : public ::testing::Test {
 protected:
  // The next event. Settling lets the client take all that reached its
  // socket; the loop waits for the loopback server's thread, whose close
  // frame may still be on its way (a send returns once written, a close
  // does not wait for the client's answer).
  std::optional<ProviderEvent> next_event() {
    for (;;) {
      vr.settle();
      if (auto e = session->events.try_recv()) return std::move(*e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the loopback server's thread
    }
  }
  // No event, once the client has taken all that reached its socket.
  bool no_event() {
    vr.settle();
    return !session->events.try_recv();
  }
  template <class E>
  E next_of() {
    auto e = next_event();
    EXPECT_TRUE(e && std::holds_alternative<E>(*e)) << (e ? e->index() : 99);
    return e && std::holds_alternative<E>(*e) ? std::get<E>(std::move(*e)) : E{};
  }

  // In this order: the session goes first, the server last.
  loopback::Server server;
  VirtualRuntime vr;
  std::optional<ProviderSession> session;
};

}  // namespace velm::providers::testing
