/*
 * Lets a coroutine or a plain thread wait for the first of several sources, on top of an intrusive
 * listener list and a one-shot event. A source notifies its linked listeners; for a WaitOp this
 * reaches fire(), which claims done_ and posts complete() to the task's executor, and complete()
 * unlinks what is left and resumes the coroutine with the winning event's index. Listeners are
 * linked by address, so they must be detached before they die. A plain thread goes through
 * block_until_ready(), where a condition variable replaces the executor.
 */
#include "velm/velm-runtime/wait.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/system/system_error.hpp>

#include "runtime_internal.h"
#include "wait_op.h"

namespace velm::runtime {
namespace detail {

void ListenerList::push(Listener& l) noexcept {
  l.prev_ = tail_;
  l.next_ = nullptr;
  l.linked_ = true;
  if (tail_ != nullptr) {
    tail_->next_ = &l;
  } else {
    head_ = &l;
  }
  tail_ = &l;
}

void ListenerList::erase(Listener& l) noexcept {
  // A notified listener was already popped when its detach arrives. Without this check its null
  // links would set head_ and tail_ to null and drop the whole list.
  if (!l.linked_) return;
  (l.prev_ != nullptr ? l.prev_->next_ : head_) = l.next_;
  (l.next_ != nullptr ? l.next_->prev_ : tail_) = l.prev_;
  l.prev_ = l.next_ = nullptr;
  l.linked_ = false;
}

Listener* ListenerList::pop() noexcept {
  Listener* l = head_;
  if (l != nullptr) erase(*l);
  return l;
}

bool ListenerList::notify_one() noexcept {
  // False means the listener had already been completed by something else, so the wake-up passes
  // to the next one instead of being lost.
  while (Listener* l = pop()) {
    if (l->notify()) return true;
  }
  return false;
}

void ListenerList::notify_all() noexcept {
  while (Listener* l = pop()) l->notify();
}

bool OnceEvent::set() noexcept {
  std::lock_guard lock(mutex_);
  if (set_.load(std::memory_order_relaxed)) return false;
  set_.store(true, std::memory_order_release);
  // Runs with mutex_ held, so a notify() must not call back into this event: WaitOp posts its
  // completion and ThreadWaiter sets a flag.
  listeners_.notify_all();
  return true;
}

void OnceEvent::attach(Listener& l) noexcept {
  std::lock_guard lock(mutex_);
  // Tested under the lock that set() takes, so a set racing with the attach is not missed. A
  // listener notified here stays unlinked.
  if (set_.load(std::memory_order_relaxed)) {
    l.notify();
  } else {
    listeners_.push(l);
  }
}

void OnceEvent::detach(Listener& l) noexcept {
  std::lock_guard lock(mutex_);
  listeners_.erase(l);
}

WaitOp::WaitOp(Handler handler, asio::any_io_executor executor, RuntimeContext& context)
    : handler_(std::move(handler)),
      executor_(std::move(executor)),
      context_(context) {}

void WaitOp::start(const EventList& list) {
  const std::span<const Event> events(list.items.data(), list.size);
  // The operation owns itself until complete(), which lets the cancellation handler and the posted
  // completion capture a bare `this`.
  self_ = shared_from_this();
  auto slot = asio::get_associated_cancellation_slot(handler_);
  if (slot.is_connected()) {
    slot.assign([this](asio::cancellation_type) { fire(asio::error::operation_aborted, 0); });
  }
  std::optional<TimePoint> earliest;
  std::size_t earliest_index = 0;
  std::size_t sources = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    sources += events[i].source() != nullptr ? 1 : 0;
    // Strict comparison, so the first of equal deadlines wins: 5 s, 3 s, 3 s at indices 0, 1, 2
    // reports index 1.
    if (const auto& at = events[i].at(); at && (!earliest || *at < *earliest)) {
      earliest = at;
      earliest_index = i;
    }
  }
  // Nodes are linked into the sources by address: no reallocation after this.
  nodes_.reserve(sources);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].source() == nullptr) continue;
    // The node keeps i, the place in the caller's list, because nodes_ skips events without a
    // source.
    nodes_.emplace_back(this, events[i].source(), i);
    events[i].source()->attach(nodes_.back());
  }
  if (earliest) start_timer(*earliest, earliest_index);
}

void WaitOp::start_timer(TimePoint at, std::size_t index) {
  if (at <= context_.clock->now()) {
    fire({}, index);
    return;
  }
  if (context_.time != nullptr) {
    virtual_timer_ = context_.time->schedule(at, [self = shared_from_this(), index] { self->fire({}, index); });
    return;
  }
  timer_.emplace(executor_, at);
  timer_->async_wait([self = shared_from_this(), index](boost::system::error_code ec) {
    // Already on the task's executor: complete here, without another hop.
    if (!ec && !self->done_.exchange(true, std::memory_order_acq_rel)) {
      self->index_ = index;
      self->complete();
    }
  });
}

bool WaitOp::fire(boost::system::error_code ec, std::size_t index) noexcept {
  // The first caller wins and alone writes the result; a later source gets false and can offer its
  // wake-up elsewhere.
  if (done_.exchange(true, std::memory_order_acq_rel)) return false;
  ec_ = ec;
  index_ = index;
  // Never complete inline: `fire` runs under a source's lock or on another
  // thread; the task resumes on its own executor.
  asio::post(executor_, [this] { complete(); });
  return true;
}

void WaitOp::complete() {
  // Unlinking comes before the handler because the nodes die with this operation.
  for (Node& node : nodes_) node.source->detach(node);
  if (virtual_timer_) context_.time->cancel(*virtual_timer_);
  if (timer_) timer_->cancel();
  auto slot = asio::get_associated_cancellation_slot(handler_);
  if (slot.is_connected()) slot.clear();
  // Handler and result move to locals, since the members may be gone after the reset.
  Handler handler = std::move(handler_);
  const boost::system::error_code ec = ec_;
  const std::size_t index = index_;
  self_.reset();  // may destroy this
  std::move(handler)(ec, index);
}

Async<std::size_t> wait_events(EventList events) {
  auto executor = co_await asio::this_coro::executor;
  RuntimeContext& context = context_of(executor);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, std::size_t)>(
      [&](auto handler) { std::make_shared<WaitOp>(std::move(handler), executor, context)->start(events); },
      asio::use_awaitable);
}

}  // namespace detail

Async<void> sleep_until(TimePoint at) { co_await ready(deadline(at)); }

Async<void> sleep_for(Duration d) {
  auto clock = co_await current_clock();
  co_await ready(deadline(clock->now() + d));
}

Async<std::shared_ptr<Clock>> current_clock() {
  co_return detail::context_of(co_await detail::asio::this_coro::executor).clock;
}

bool is_abort(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    // A cancelled wait arrives here as a system_error with the code that WaitOp fires from its
    // cancellation slot.
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace velm::runtime

namespace velm::runtime::detail {
namespace {

class ThreadWaiter final : public Listener {
 public:
  bool notify() noexcept override {
    std::lock_guard lock(mutex_);
    // The flag keeps a notification that comes before wait(), as when attach() finds the event
    // already set.
    fired_ = true;
    cv_.notify_one();
    return true;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace

void block_until_ready(ReadySource& source) {
  ThreadWaiter waiter;
  source.attach(waiter);
  waiter.wait();
  // The waiter lives on this stack. OnceEvent::detach needs the lock that set() holds while
  // notifying, so notify() has returned before the waiter is destroyed.
  source.detach(waiter);
}

}  // namespace velm::runtime::detail
