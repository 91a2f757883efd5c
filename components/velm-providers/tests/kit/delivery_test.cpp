/*
 * Drives deliver_events against a bounded event channel and checks what it reports and what it
 * leaves behind. The fixture fills the channel to a chosen level, starts the delivery on a virtual
 * runtime and drains the channel afterwards. Sent events plus the returned rest must make up the
 * input in its original order, so a stop loses nothing. The channel and stop token are shared
 * between a test and the delivery it started.
 */
#include <gtest/gtest.h>

#include "kit/delivery.h"
#include "test_support.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using testing::VirtualRuntime;
using Kind = DeliveryOutcome::Kind;

// Must equal the capacity of new_event_channel(). If it were larger, the filling would fail its
// assertion; if smaller, the "full" channel would still take events and the stop tests would not
// block.
constexpr std::size_t kEventCapacity = 512;

std::vector<ProviderEvent> last_events() {
  return {event::TargetText{true, std::nullopt, "item-1", "bonjour"},
          event::Failed{ProviderError{ProviderErrorKind::Auth, "key revoked"}}, event::Closed{"connection lost"}};
}

class Delivery : public ::testing::Test {
 protected:
  // Leaves room for `room` events.
  void fill_leaving(std::size_t room) {
    // Starts at `room`, so 512 - room fillers go in: room 3 queues 509 and leaves three slots.
    for (std::size_t i = room; i < kEventCapacity; ++i) ASSERT_TRUE(channel.first.try_send(event::Warning{"filler"}));
  }
  std::future<DeliveryOutcome> deliver(std::vector<ProviderEvent> events) {
    return vr.start(deliver_events(std::move(events), channel.first, stop));
  }
  // The events queued after the filler.
  std::vector<ProviderEvent> queued_after_filler() {
    std::vector<ProviderEvent> out;
    // Empties the channel as a side effect, which lets a test fill it again afterwards.
    while (auto event = channel.second.try_recv()) {
      if (*event != ProviderEvent(event::Warning{"filler"})) out.push_back(std::move(*event));
    }
    return out;
  }

  VirtualRuntime vr;
  std::pair<runtime::Sender<ProviderEvent>, runtime::Receiver<ProviderEvent>> channel = new_event_channel();
  runtime::CancellationToken stop;
};

TEST_F(Delivery, StopOverAFullChannelHandsBackTheEventBeingSentAndTheRest) {
  fill_leaving(0);
  auto outcome = deliver(last_events());
  // Lets the delivery run until it blocks on the full channel. Without this the stop could be set
  // before the first send was tried.
  vr.settle();
  EXPECT_NE(outcome.wait_for(0ms), std::future_status::ready);
  stop.cancel();
  const DeliveryOutcome result = vr.wait(outcome);
  EXPECT_EQ(result.kind, Kind::cancelled);
  EXPECT_EQ(result.rest, last_events());
}

// With the stop already set, room is still used first; the first event that
// finds no room comes back with all after it.
TEST_F(Delivery, StopAlreadySetDeliversWhatFitsAndHandsBackTheRest) {
  const std::vector<ProviderEvent> all = last_events();
  // Runs room 0 to 3. At room 1 the first event is sent and two come back; at room 3 everything
  // fits, so the outcome is delivered although the stop is set.
  for (std::size_t room = 0; room <= all.size(); ++room) {
    SCOPED_TRACE(room);
    (void)queued_after_filler();
    fill_leaving(room);
    stop.cancel();
    auto outcome = deliver(all);
    const DeliveryOutcome result = vr.wait(outcome);
    const std::vector<ProviderEvent> sent(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(room));
    const std::vector<ProviderEvent> rest(all.begin() + static_cast<std::ptrdiff_t>(room), all.end());
    EXPECT_EQ(result.kind, room == all.size() ? Kind::delivered : Kind::cancelled);
    EXPECT_EQ(result.rest, rest);
    EXPECT_EQ(queued_after_filler(), sent);
  }
}

TEST_F(Delivery, RoomThatComesLaterIsUsedUntilTheStop) {
  fill_leaving(0);
  auto outcome = deliver(last_events());
  vr.settle();
  ASSERT_TRUE(channel.second.try_recv());  // room for one event
  vr.settle();
  stop.cancel();
  const DeliveryOutcome result = vr.wait(outcome);
  const std::vector<ProviderEvent> all = last_events();
  EXPECT_EQ(result.kind, Kind::cancelled);
  // The freed slot took the first event, so the second was the one waiting when the stop came.
  EXPECT_EQ(result.rest, std::vector<ProviderEvent>(all.begin() + 1, all.end()));
  EXPECT_EQ(queued_after_filler(), std::vector<ProviderEvent>(all.begin(), all.begin() + 1));
}

// The inner scope destroys the receiver before the delivery starts. The stop is not set, so a
// delivery that merely waited for room would never end.
TEST_F(Delivery, AGoneReceiverEndsTheDelivery) {
  { auto gone = std::move(channel.second); }
  auto outcome = deliver(last_events());
  EXPECT_EQ(vr.wait(outcome).kind, Kind::receiver_closed);
}

TEST_F(Delivery, NothingToSendIsDelivered) {
  { auto gone = std::move(channel.second); }
  // With no event to send, the closed channel goes unnoticed and the outcome is delivered, not
  // receiver_closed.
  auto outcome = deliver({});
  EXPECT_EQ(vr.wait(outcome).kind, Kind::delivered);
}

}  // namespace
}  // namespace velm::providers
