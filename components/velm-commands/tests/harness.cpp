/*
 * Runs the real dispatcher and engine on scripted audio, credentials and application objects, so
 * that tests can send commands by name and read the replies. A request goes through call(), which
 * steps the test clock until the reply closure has run. Events that the engine emits collect in
 * RecordedEvents, whose readers lock a mutex and return copies or counts. ScriptedBackend answers
 * from its flags first and passes everything else to the fake backend. Each fixture has its own
 * folder and store, which TearDown removes after releasing the objects that use them.
 */
#include "harness.h"

#include <unistd.h>

namespace velm::commands::testing {

// Kinds without a key get an empty set of credentials and not an empty optional. The condition
// must stay the same as in source_name, or the status would show a source without a key.
std::optional<providers::ProviderCredentials> TestCredentials::credentials(ProviderKind kind) {
  if (kind == ProviderKind::qwen && account_managed) return providers::ProviderCredentials{{"managed", "1"}};
  return providers::ProviderCredentials{};
}

std::expected<void, std::string> TestCredentials::save(ProviderKind, std::string_view, std::string_view) {
  return std::unexpected("provider keys are managed by your account");
}

std::optional<std::string> TestCredentials::source_name(ProviderKind kind) {
  return kind == ProviderKind::qwen && account_managed ? std::optional<std::string>("account") : std::nullopt;
}

namespace {

// Counts the fixtures within one process; with the process id it keeps the folders of parallel
// test programs and of successive tests apart.
int next_folder = 0;

}  // namespace

// Events whose name is empty are left out. Payloads are written on each call, so the result is a
// picture of the events recorded so far and does not grow later.
std::vector<std::pair<std::string, std::string>> RecordedEvents::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const engine::EngineEvent& event : events_) {
    const std::string_view name = engine::event_name(event);
    if (name.empty()) continue;
    std::string payload;
    engine::write_event_payload(payload, event);
    out.emplace_back(std::string(name), std::move(payload));
  }
  return out;
}

std::vector<engine::UiCommand> RecordedEvents::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<engine::UiCommand> out;
  for (const engine::EngineEvent& event : events_) {
    if (const auto* command = std::get_if<engine::UiCommand>(&event)) out.push_back(*command);
  }
  return out;
}

std::size_t RecordedEvents::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const engine::EngineEvent& e) {
    return engine::event_name(e) == name;
  }));
}

// A scripted failure wins over a scripted list, and the fake backend answers only when neither is
// set.
std::expected<std::vector<audio::MeetingApp>, audio::AudioError> ScriptedBackend::meeting_apps() const {
  if (scan_fails) return std::unexpected(audio::AudioError::platform("enumerating audio sessions: scripted", 0));
  if (apps) return *apps;
  return fake_->meeting_apps();
}

std::expected<audio::PermissionState, audio::AudioError> ScriptedBackend::permission_status(PermissionKind kind) const {
  if (kind == PermissionKind::microphone && microphone_denied) return audio::PermissionState::Denied;
  return fake_->permission_status(kind);
}

audio::DeviceReport ScriptedBackend::device_report() const {
  // The return type has no room for an error, so the failure is an exception that the calling
  // command has to cope with.
  if (device_query_throws) throw std::runtime_error("device enumerator unavailable");
  return report ? *report : fake_->device_report();
}

std::expected<std::vector<audio::OutputDevice>, audio::AudioError> ScriptedBackend::output_devices() const {
  return fake_->output_devices();
}

std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> ScriptedBackend::open_virtual_cable_feed(
    audio::Mixer source) const {
  if (feed_fails) return std::unexpected(audio::AudioError::platform("no virtual cable: scripted", 0));
  return fake_->open_virtual_cable_feed(std::move(source));
}

void Harness::SetUp() {
  folder_ = std::filesystem::temp_directory_path() /
            ("velm-commands-" + std::to_string(::getpid()) + "-" + std::to_string(next_folder++));
  // Clears what an earlier process with the same id may have left, so the store starts empty.
  std::filesystem::remove_all(folder_);
  store_ = store::Store::open(folder_ / "velm.db").value();
  engine::EngineConfig config;
  config.allow_mock_provider = true;
  // Only the mock provider can be built, so no test reaches a real service; for other kinds the
  // engine gets NotConfigured.
  engine::ProviderBuilder builder = [](ProviderKind kind, const providers::ProviderCredentials&,
                                       const providers::NetConfig&)
      -> std::expected<std::shared_ptr<providers::Provider>, providers::ProviderError> {
    if (kind == ProviderKind::mock) return std::make_shared<providers::MockProvider>(std::chrono::nanoseconds(4s));
    return std::unexpected(providers::ProviderError{providers::ProviderErrorKind::NotConfigured, "test"});
  };
  engine_ = engine::Engine::create(*runtime_, std::move(config), backend_, store_,
                                   credentials_, sink_, builder);
  clock_->advance(0ms);
  app_ = std::make_shared<FakeApp>(*runtime_);
  app_->managed().manage(engine_);
  app_->managed().manage(updater_);
  app_->managed().manage(tray_state_);
  // The explicit type registers the object under the interface AccountIdSource instead of its own
  // class.
  app_->managed().manage<engine::AccountIdSource>(account_);
  dispatcher_ = std::make_unique<Dispatcher>(app_);
}

// The session is stopped through the dispatcher, so that must still exist at this point.
// Afterwards the dispatcher and application go before the engine, and the store is released before
// its folder is deleted. The check of engine_ covers a SetUp that failed before creating it.
void Harness::TearDown() {
  if (engine_) {
    if (snapshot().status != engine::SessionStatus::idle) (void)call("stop_session");
    engine_->shutdown();
    clock_->advance(0ms);
  }
  dispatcher_.reset();
  app_.reset();
  engine_.reset();
  runtime_.reset();
  store_.reset();
  std::filesystem::remove_all(folder_);
}

Answer Harness::call(std::string_view command, std::string_view arguments, std::string_view window) {
  // The reply closure shares ownership of both objects, so they stay valid for as long as the
  // dispatcher keeps the closure.
  auto answer = std::make_shared<Answer>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  answer->known = dispatcher_->invoke_handler(IpcRequest{
      .command = std::string(command),
      .arguments = std::string(arguments),
      .window = std::string(window),
      .reply = [answer, done](IpcReply reply) {
        answer->ok = reply.ok;
        answer->json = std::move(reply.json);
        done->store(true);
      }});
  if (!answer->known) return *answer;
  clock_->advance(0ms);
  // Waits at most 12,000 steps of 10 ms, which is 120 seconds on the test clock. A command
  // answered by the zero step above leaves the time unchanged.
  for (int step = 0; !done->load() && step < 12'000; ++step) clock_->advance(10ms);
  EXPECT_TRUE(done->load()) << command << " was not answered";
  // EXPECT_TRUE only records the failure; the abort ends the test program instead of returning an
  // answer that was never filled in.
  if (!done->load()) std::abort();
  return *answer;
}

std::string Harness::ok(std::string_view command, std::string_view arguments) {
  Answer a = call(command, arguments);
  EXPECT_TRUE(a.known && a.ok) << command << " " << arguments << " -> " << a.json;
  return a.json;
}

// An unknown command fails here as well, so a misspelt name cannot pass as a refusal.
std::string Harness::rejected(std::string_view command, std::string_view arguments) {
  Answer a = call(command, arguments);
  EXPECT_TRUE(a.known && !a.ok) << command << " " << arguments << " -> " << a.json;
  return a.json;
}

// Rounds up to whole steps: 25 ms in steps of 10 ms advances 30 ms. The step must be positive, or
// the loop does not end.
void Harness::advance(runtime::Duration total, runtime::Duration step) {
  for (runtime::Duration done{}; done < total; done += step) clock_->advance(step);
}

// extra_channels is pasted behind the last channel field, so it must be empty or begin with a
// comma, such as `,"x":1`.
std::string Harness::start_args(std::string_view extra_channels) const {
  std::string channels = R"({"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":30)";
  channels += extra_channels;
  channels += "}";
  return R"({"request":{"meetingBundleId":null,"languages":{"mine":"zh","theirs":"en"},"channels":)" + channels +
         R"(,"saveTranscript":true}})";
}

// Works on the store directly, without the engine. The connection is held until the function
// returns.
void Harness::sql(const std::string& statement) {
  auto connection = store_->lock();
  ASSERT_TRUE(connection->exec(statement).has_value()) << statement;
}

}  // namespace velm::commands::testing
