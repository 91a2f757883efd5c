#include "velm/velm-runtime/runtime.h"

#include <pthread.h>

#include <string>

#include "task_state.h"
#include "wait_op.h"

namespace velm::runtime {
namespace detail {
namespace {

TaskExit exit_of(const std::exception_ptr& error, bool abort_requested) {
  if (!error) return {TaskEnd::returned, {}};
  if (abort_requested && is_abort(error)) return {TaskEnd::aborted, {}};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {TaskEnd::panicked, e.what()};
  } catch (...) {
    return {TaskEnd::panicked, "unknown exception"};
  }
}

}  // namespace

// Stored inline by any_io_executor (see RuntimeContext).
static_assert(sizeof(CountingExecutor<asio::strand<asio::io_context::executor_type>>) <=
              sizeof(std::shared_ptr<void>) + sizeof(void*));

TaskState::TaskState(std::shared_ptr<RuntimeContext> context)
    : context_(std::move(context)),
      executor_(CountingExecutor(asio::make_strand(context_->get_executor()))) {}

void TaskState::abort() {
  // An ended task has nothing to stop, and its runtime may be gone.
  if (ended_.is_set()) return;
  abort_requested_.store(true, std::memory_order_release);
  // Cancellation slots are not thread-safe: emit on the task's own strand,
  // where the task is suspended (or will find the cancelled state at its
  // next wait).
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->ended_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskState::finish(std::exception_ptr error) {
  ended_on_strand_ = true;
  exit_ = exit_of(error, abort_requested_.load(std::memory_order_acquire));
  ended_.set();
  if (on_finish) on_finish(this);
}

std::optional<TaskExit> TaskState::result() const {
  if (!ended_.is_set()) return std::nullopt;
  return exit_;
}

RuntimeImpl::RuntimeImpl(Runtime& owner, Runtime::Options options)
    : blocking_(std::max<std::size_t>(options.blocking_threads, 1)),
      io_(std::make_shared<RuntimeContext>(static_cast<int>(std::max<std::size_t>(options.threads, 1)), owner,
                                           options.clock ? std::move(options.clock) : system_clock(), blocking_)),
      work_(asio::make_work_guard(*io_)) {
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "velm-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_->run();
    });
  }
}

RuntimeImpl::~RuntimeImpl() {
  std::vector<std::shared_ptr<TaskState>> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [raw, weak] : live_) {
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (auto& task : tasks) task->abort();
  tasks.clear();
  {
    std::unique_lock lock(mutex_);
    all_ended_.wait(lock, [&] { return live_.empty(); });
  }
  work_.reset();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

JoinHandle RuntimeImpl::spawn(Async<void> task, FinishHook on_finish,
                              const std::function<void(const std::shared_ptr<TaskState>&)>& before_start) {
  auto state = std::make_shared<TaskState>(io_);
  state->on_finish = std::move(on_finish);
  if (before_start) before_start(state);
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    live_.emplace(state.get(), state);
    stopping = stopping_;
  }
  asio::co_spawn(state->executor(), std::move(task),
                 asio::bind_cancellation_slot(state->slot(), [this, state](std::exception_ptr error) {
                   state->finish(error);
                   // The coroutine machinery is still unwinding on this
                   // strand and uses the cancellation slot: release the
                   // state only after it is done.
                   asio::post(state->executor(), [this, state] { forget(state.get()); });
                 }));
  if (stopping) state->abort();
  return JoinHandle(state);
}

void RuntimeImpl::forget(TaskState* task) {
  std::lock_guard lock(mutex_);
  live_.erase(task);
  if (live_.empty()) all_ended_.notify_all();
}

Async<void> run_on_blocking_pool(BlockingJob job) {
  RuntimeContext& context = context_of(co_await asio::this_coro::executor);
  auto done = std::make_shared<OnceEvent>();
  VirtualTime* time = context.time;
  if (time != nullptr) time->hold();  // virtual time waits for the job
  asio::post(context.blocking, [done, time, job = std::move(job)]() mutable {
    {
      VirtualTime::Mark mark(time);
      job();
    }
    done->set();
    if (time != nullptr) time->release();
  });
  while (!done->is_set()) co_await ready(Event(*done));
}

}  // namespace detail

void JoinHandle::abort() const {
  if (state_) state_->abort();
}

bool JoinHandle::is_finished() const { return state_ && state_->result().has_value(); }

std::optional<TaskExit> JoinHandle::try_join() const { return state_ ? state_->result() : std::nullopt; }

Async<TaskExit> JoinHandle::join() const {
  for (;;) {
    if (auto exit = state_->result()) co_return *exit;
    co_await ready(Event(state_->ended()));
  }
}

Event JoinHandle::when_finished() const { return state_ ? Event(state_->ended()) : Event(); }

Runtime::Runtime(Options options) : impl_(std::make_unique<detail::RuntimeImpl>(*this, std::move(options))) {}
Runtime::~Runtime() = default;
const std::shared_ptr<Clock>& Runtime::clock() const noexcept { return impl_->clock(); }
JoinHandle Runtime::spawn(Async<void> task) { return impl_->spawn(std::move(task), {}); }

Async<Runtime*> current_runtime() {
  co_return &detail::context_of(co_await detail::asio::this_coro::executor).runtime;
}

}  // namespace velm::runtime
