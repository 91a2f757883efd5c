// Virtual time and sockets: what a peer has sent is taken before time moves,
// and a silent peer holds nothing back.
#include "velm/velm-runtime/socket_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Reads from `fd` the way a connection's reader does: waits for readiness
// under a watch, then takes what is there; sends the virtual time of each
// arrival, and ends with the peer's end.
Async<void> reader(int fd, Sender<TimePoint> arrivals) {
  auto clock = co_await current_clock();
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, fd);
  for (;;) {
    {
      SocketWatch watch(*clock, fd, SocketWatch::Ready::read);
      co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    std::array<char, 64> bytes{};
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n <= 0) co_return;
    for (ssize_t i = 0; i < n; ++i) (void)arrivals.try_send(clock->now());
  }
}

struct SocketWatchTest : ::testing::Test {
  SocketWatchTest() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~SocketWatchTest() override {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void close_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Runtime rt{{.threads = 2, .blocking_threads = 1, .clock = clock}};
  std::array<int, 2> fds{-1, -1};  // the program's end (owned by the reader), the peer's
};

TEST_F(SocketWatchTest, WhatThePeerSentIsTakenBeforeTimeMoves) {
  auto [tx, rx] = unbounded_channel<TimePoint>();
  auto task = rt.spawn(reader(fds[0], std::move(tx)));
  clock->advance(0s);
  for (int round = 0; round < 200; ++round) {
    const TimePoint sent_at = clock->now();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    clock->advance(10ms);
    auto arrived = rx.try_recv();
    ASSERT_TRUE(arrived) << "round " << round;
    ASSERT_EQ(*arrived, sent_at) << "round " << round;
  }
  close_peer();
  clock->advance(0s);
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST_F(SocketWatchTest, ASilentPeerHoldsNothingBack) {
  auto [tx, rx] = unbounded_channel<TimePoint>();
  auto task = rt.spawn(reader(fds[0], std::move(tx)));
  auto waited = rt.spawn([](Receiver<TimePoint> arrivals, TimePoint until) -> Async<void> {
    Inbox inbox(std::move(arrivals));
    auto got = co_await inbox.recv(deadline(until));
    if (got || got.closed()) throw std::runtime_error("expected the time-out");
  }(std::move(rx), clock->now() + 5s));
  clock->advance(5s);  // would hang if a waiting read held time back
  EXPECT_EQ(rt.block_on(waited.join()).end, TaskEnd::returned);
  close_peer();
  clock->advance(0s);
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
}

}  // namespace
}  // namespace velm::runtime
