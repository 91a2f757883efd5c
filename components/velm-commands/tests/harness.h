// The headless harness: request texts go through the dispatcher with the
// recording application, the engine runs on the fake audio backend with the
// mock provider and a store in a temporary folder, and time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-commands/tray.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-providers/mock.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/store.h"

namespace velm::commands::testing {

using namespace std::chrono_literals;

class RecordedEvents final : public engine::EngineSink {
 public:
  void emit(engine::EngineEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The window events as {name, payload}; UI commands are left out.
  std::vector<std::pair<std::string, std::string>> windows() const;
  std::vector<engine::UiCommand> commands() const;
  // How many events named `name` were sent.
  std::size_t count(std::string_view name) const;
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<engine::EngineEvent> events_;
};

// The account's credentials: the managed Qwen stream when `account_managed`,
// else nothing, so that the engine falls back to the mock provider.
class TestCredentials final : public engine::ProviderCredentialSource {
 public:
  std::optional<providers::ProviderCredentials> credentials(ProviderKind kind) override;
  std::expected<void, std::string> save(ProviderKind kind, std::string_view field, std::string_view value) override;
  std::optional<std::string> source_name(ProviderKind kind) override;
  std::atomic<bool> account_managed{false};
};

// Who is signed in, as the account tells the commands.
class TestAccount final : public engine::AccountIdSource {
 public:
  std::optional<std::string> signed_in_user_id() override {
    std::lock_guard lock(mutex_);
    return user_;
  }
  void sign_in(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
  }

 private:
  std::mutex mutex_;  // guards user_
  std::optional<std::string> user_;
};

// The fake backend with the failures a test scripts.
class ScriptedBackend final : public audio::AudioBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<runtime::Clock> clock)
      : fake_(std::make_shared<audio::FakeBackend>(std::move(clock))) {}

  std::string describe() const override { return fake_->describe(); }
  std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() const override;
  bool microphone_blocked() const override { return microphone_denied; }
  std::expected<audio::PermissionState, audio::AudioError> permission_status(PermissionKind kind) const override;
  audio::DeviceReport device_report() const override;
  audio::AccessibilityPrefs accessibility_prefs() const override { return fake_->accessibility_prefs(); }
  std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() const override;
  void set_output_device(std::optional<std::string> id) const override { fake_->set_output_device(std::move(id)); }
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_meeting_capture(
      audio::MeetingTarget target, audio::FanOut sink) const override {
    return fake_->open_meeting_capture(std::move(target), std::move(sink));
  }
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_voice_io(
      audio::FanOut microphone_sink, audio::Mixer playback_source) const override {
    return fake_->open_voice_io(std::move(microphone_sink), std::move(playback_source));
  }
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_virtual_cable_feed(
      audio::Mixer source) const override;

  std::atomic<bool> microphone_denied{false};
  std::atomic<bool> feed_fails{false};          // the virtual cable cannot be fed
  std::atomic<bool> device_query_throws{false};  // the device query fails on its thread
  std::atomic<bool> scan_fails{false};           // the meeting-app scan fails
  std::optional<audio::DeviceReport> report;     // replaces the fake's report (set before use)
  std::optional<std::vector<audio::MeetingApp>> apps;  // replaces the fake's apps (set before use)

 private:
  std::shared_ptr<audio::FakeBackend> fake_;
};

struct Answer {
  bool known = false;  // the dispatcher took the request
  bool ok = false;     // resolved (true) or rejected
  std::string json;    // the value it was answered with
};

class Harness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sends one request and waits (on virtual time) for its answer.
  Answer call(std::string_view command, std::string_view arguments = "{}", std::string_view window = "main");
  // The same for a call that must resolve: its JSON.
  std::string ok(std::string_view command, std::string_view arguments = "{}");
  // The same for a call that must be rejected: its JSON.
  std::string rejected(std::string_view command, std::string_view arguments = "{}");

  void advance(runtime::Duration total, runtime::Duration step = 10ms);
  engine::SessionSnapshot snapshot() const { return engine_->session_view().state; }
  std::string start_args(std::string_view extra_channels = "") const;
  // Runs SQL on the store's connection (a trigger that makes writes fail).
  void sql(const std::string& statement);

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(
      runtime::Runtime::Options{.threads = 2, .blocking_threads = 4, .clock = clock_});
  std::filesystem::path folder_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>(clock_);
  std::shared_ptr<RecordedEvents> sink_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<TestCredentials> credentials_ = std::make_shared<TestCredentials>();
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<FakeApp> app_;
  std::shared_ptr<UpdaterState> updater_ = std::make_shared<UpdaterState>();
  std::shared_ptr<TrayMenuState> tray_state_ = std::make_shared<TrayMenuState>();
  std::shared_ptr<TestAccount> account_ = std::make_shared<TestAccount>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace velm::commands::testing
