// A whole engine for tests: the fake audio backend, a real store in a
// temporary folder, a credential source and a provider builder the test
// fills, and a sink that records every event. Time is virtual; the test
// thread moves it while the engine's async operations run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine_parts.h"
#include "support/scripted_provider.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-providers/mock.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

// The engine's parts, for its own tests.
struct EngineTestAccess {
  static EngineParts& parts(Engine& engine) { return *engine.parts_; }
};

}  // namespace velm::engine

namespace velm::engine::testing {

using namespace std::chrono_literals;

class RecordedEvents final : public EngineSink {
 public:
  void emit(EngineEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<EngineEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class T>
  std::vector<T> of() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const EngineEvent& e : events_) {
      if (const T* item = std::get_if<T>(&e)) out.push_back(*item);
    }
    return out;
  }
  std::vector<UiCommand> commands() const { return of<UiCommand>(); }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EngineEvent> events_;
};

class TestCredentials final : public ProviderCredentialSource {
 public:
  std::optional<providers::ProviderCredentials> credentials(ProviderKind kind) override {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(kind);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  std::expected<void, std::string> save(ProviderKind kind, std::string_view field, std::string_view value) override {
    if (field == "bad") return std::unexpected("unknown credential field bad for " + std::string(fmt_provider_kind(kind)));
    std::lock_guard lock(mutex_);
    values_[kind].set(std::string(field), std::string(value));
    return {};
  }
  void set(ProviderKind kind, providers::ProviderCredentials credentials) {
    std::lock_guard lock(mutex_);
    values_[kind] = std::move(credentials);
  }

 private:
  std::mutex mutex_;
  std::map<ProviderKind, providers::ProviderCredentials> values_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("velm-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(folder_);
    store_ = store::Store::open(folder_ / "velmora.db").value();
    backend_ = std::make_shared<audio::FakeBackend>(clock_);
  }
  void TearDown() override {
    if (engine_) {
      if (engine_->session_view().state.status != SessionStatus::idle) (void)run(engine_->stop_session());
      engine_->shutdown();
      clock_->advance(0ms);
    }
    engine_.reset();
    runtime_.reset();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Builds the engine; providers come from `providers_` by kind when the
  // test put one there, else from the real factory (the mock).
  Engine& make_engine(EngineConfig config = {}) {
    ProviderBuilder builder = [this](ProviderKind kind, const providers::ProviderCredentials& c,
                                     const providers::NetConfig& net)
        -> std::expected<std::shared_ptr<providers::Provider>, providers::ProviderError> {
      built_.push_back(kind);
      if (const auto it = providers_.find(kind); it != providers_.end()) return it->second;
      if (kind == ProviderKind::mock) return std::make_shared<providers::MockProvider>(mock_every_);
      return std::unexpected(providers::ProviderError{providers::ProviderErrorKind::NotConfigured, "test"});
      (void)c;
      (void)net;
    };
    engine_ = Engine::create(*runtime_, std::move(config), backend_, store_, credentials_, sink_, builder);
    clock_->advance(0ms);
    return *engine_;
  }

  // Runs an async engine operation to its end while moving virtual time in
  // `step`s: an operation may wait on virtual time (a device's next tick, a
  // provider's time-out), so how far it needs time to move is not known
  // ahead. The wait is on the operation's end; the real-time bound only
  // turns a hang into a failure before ctest's own time-out.
  template <class T>
  T run(runtime::Async<T> operation, runtime::Duration step = 10ms) {
    auto result = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](runtime::Async<T> op, std::shared_ptr<std::optional<T>> out,
                   std::shared_ptr<std::atomic<bool>> flag) -> runtime::Async<void> {
      T value = co_await std::move(op);
      out->emplace(std::move(value));
      flag->store(true);
    };
    runtime_->spawn(task(std::move(operation), result, done));
    clock_->advance(0ms);
    const auto hung = std::chrono::steady_clock::now() + 240s;
    while (!done->load() && std::chrono::steady_clock::now() < hung) clock_->advance(step);
    EXPECT_TRUE(done->load()) << "the operation did not end";
    if (!done->load()) std::abort();
    return std::move(**result);
  }
  void run(runtime::Async<void> operation, runtime::Duration step = 10ms) {
    auto wrapped = [](runtime::Async<void> op) -> runtime::Async<bool> {
      co_await std::move(op);
      co_return true;
    };
    (void)run(wrapped(std::move(operation)), step);
  }

  // Waits in real time for what a thread off the virtual clock does (the
  // speaker-label thread); false when `done` is still false after `limit`.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);  // the speaker-label thread works in real time
    }
    return true;
  }

  void advance(runtime::Duration total, runtime::Duration step = 10ms) {
    for (runtime::Duration done{}; done < total; done += step) clock_->advance(step);
  }

  StartSessionRequest request(bool save = true) {
    StartSessionRequest r;
    r.languages = {Language::zh, Language::en};
    r.channels.speak_mode = SpeakMode::continuous;
    r.save_transcript = save;
    return r;
  }

  // Allows the mock for both sides (no credentials at all).
  EngineConfig mock_config() {
    EngineConfig c;
    c.allow_mock_provider = true;
    return c;
  }

  SessionSnapshot snapshot() { return engine_->session_view().state; }
  EngineParts& parts() { return EngineTestAccess::parts(*engine_); }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> runtime_ =
      std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.threads = 2, .blocking_threads = 4, .clock = clock_});
  std::filesystem::path folder_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<audio::FakeBackend> backend_;
  std::shared_ptr<TestCredentials> credentials_ = std::make_shared<TestCredentials>();
  std::shared_ptr<RecordedEvents> sink_ = std::make_shared<RecordedEvents>();
  std::map<ProviderKind, std::shared_ptr<providers::Provider>> providers_;
  std::vector<ProviderKind> built_;
  std::chrono::nanoseconds mock_every_ = 4s;
  std::shared_ptr<Engine> engine_;
  static inline int counter_ = 0;
};

}  // namespace velm::engine::testing
