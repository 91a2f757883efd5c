// The one asynchronous operation behind every wait of the kit: it links a
// listener into each source, arms an optional timer, and completes once, on
// the first notification, the deadline or the task's cancellation.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "runtime_internal.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime::detail {

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  WaitOp(Handler handler, asio::any_io_executor executor, RuntimeContext& context);
  void start(const EventList& events);

 private:
  struct Node final : Listener {
    Node(WaitOp* op, ReadySource* source, std::size_t index) : op(op), source(source), index(index) {}
    bool notify() noexcept override { return op->fire({}, index); }
    WaitOp* op;
    ReadySource* source;
    std::size_t index;
  };

  void start_timer(TimePoint at, std::size_t index);
  bool fire(boost::system::error_code ec, std::size_t index) noexcept;
  void complete();

  Handler handler_;
  asio::any_io_executor executor_;
  RuntimeContext& context_;
  std::shared_ptr<WaitOp> self_;  // alive until completed
  std::atomic<bool> done_{false};
  boost::system::error_code ec_;
  std::size_t index_ = 0;  // the event that fired
  std::vector<Node> nodes_;
  std::optional<VirtualTime::TimerId> virtual_timer_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace velm::runtime::detail
