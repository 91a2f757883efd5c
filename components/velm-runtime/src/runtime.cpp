#include "velm/velm-runtime/runtime.h"

#include <pthread.h>

#include <string>

#include "task_state.h"
#include "velm/shared-types/log.h"
#include "wait_op.h"

namespace velm::runtime {
namespace detail {
namespace {

spdlog::logger& runtime_log() {
  static const auto log = velm::log::logger("velm_runtime::runtime");
  return *log;
}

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
  // next wait). A task not launched yet has no slot to emit on: its launch,
  // on the same strand, finds the request instead.
  asio::post(executor_, [self = shared_from_this()] {
    if (self->launched_ && !self->ended_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskState::launch() {
  if (abort_requested_.load(std::memory_order_acquire)) {
    end({TaskEnd::aborted, {}});
    return false;
  }
  launched_ = true;
  return true;
}

void TaskState::finish(std::exception_ptr error) {
  end(exit_of(error, abort_requested_.load(std::memory_order_acquire)));
}

void TaskState::end(TaskExit exit) {
  ended_on_strand_ = true;
  exit_ = std::move(exit);
  if (exit_.end == TaskEnd::panicked) velm::log::warn(runtime_log(), "task panicked", velm::log::kv("panic", exit_.panic));
  ended_.set();
  if (!on_finish) return;
  // The hook runs inside Asio's completion of the task: what escapes it
  // would end the io thread, and the program with it.
  try {
    on_finish(this);
  } catch (const std::exception& e) {
    velm::log::error(runtime_log(), "task end hook failed", velm::log::kv("error", std::string_view(e.what())));
  }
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
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run_io_thread(i); });
}

void RuntimeImpl::run_io_thread(std::size_t index) {
  const std::string name = "velm-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  // A task's own exceptions end the task as panicked; one that escapes a
  // handler is logged, and the thread goes on with the next handler rather
  // than taking the program down.
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& e) {
      velm::log::error(runtime_log(), "runtime handler failed", velm::log::kv("error", std::string_view(e.what())));
    } catch (...) {
      velm::log::error(runtime_log(), "runtime handler failed", velm::log::kv("error", "unknown exception"));
    }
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
  if (stopping) state->abort();
  // The task is published (in the live set, in its task set) before it is
  // launched, so an abort can come first. Launching on the task's strand
  // orders the two: an abort either finds the slot connected or is found by
  // the launch, and never reaches a coroutine that has not started.
  asio::post(state->executor(),
             [this, state, task = std::move(task)]() mutable { launch(state, std::move(task)); });
  return JoinHandle(state);
}

void RuntimeImpl::launch(const std::shared_ptr<TaskState>& state, Async<void> task) {
  if (!state->launch()) {
    forget(state.get());
    return;
  }
  asio::co_spawn(state->executor(), std::move(task),
                 asio::bind_cancellation_slot(state->slot(), [this, state](std::exception_ptr error) {
                   state->finish(error);
                   // The coroutine machinery is still unwinding on this
                   // strand and uses the cancellation slot: release the
                   // state only after it is done.
                   asio::post(state->executor(), [this, state] { forget(state.get()); });
                 }));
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
