/*
 * Builds the program from fakes and runs it for the tests. TestParts owns the data folder and the
 * fakes and hands them out through options(). DesktopFixture makes a Desktop from these, runs its
 * loop on a second thread and talks to it through the fake shell. A test calls start() first and
 * then either finish(), or leaves the stop to TearDown.
 */
#include "desktop_fixture.h"

#include <unistd.h>

#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-platform/machine_id.h"
#include "velm/velm-providers/mock.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"

namespace velm::desktop::testing {

namespace {

// No service has credentials, so that sessions run on the mock provider.
class NoCredentials final : public engine::ProviderCredentialSource {
 public:
  // Answers with an empty set of credentials rather than nullopt, for whatever provider is asked.
  std::optional<providers::ProviderCredentials> credentials(ProviderKind) override {
    return providers::ProviderCredentials{};
  }
  std::expected<void, std::string> save(ProviderKind, std::string_view, std::string_view) override {
    return std::unexpected("no keys in tests");
  }
};

// Together with the process id this gives each TestParts its own folder. It is a plain int, so
// TestParts must not be created on several threads at once.
int next_folder = 0;

}  // namespace

std::string start_session_args() {
  return R"({"request":{"meetingBundleId":null,"languages":{"mine":"zh","theirs":"en"},)"
         R"("channels":{"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,)"
         R"("originalVolumePercent":30},"saveTranscript":true}})";
}

void expect_one_ended_meeting(const std::filesystem::path& data_dir) {
  auto store = store::Store::open(data_dir / "velm.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store::live_meetings(**store, std::numeric_limits<std::int64_t>::max())->empty());
  const auto listed = store::list_meetings(**store, store::MeetingListQuery{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->total, 1u);
}

TestParts::TestParts()
    : folder(std::filesystem::temp_directory_path() /
             ("velm-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(next_folder++))) {
  // Clears what an earlier process with the same id may have left. The folder itself isn't created
  // here.
  std::filesystem::remove_all(folder);
}

TestParts::~TestParts() { std::filesystem::remove_all(folder); }

void DesktopFixture::TearDown() {
  // Still joinable when a test ended without finish(), for example on a failed assertion. The loop
  // must end before the Desktop it runs in is destroyed, and destroying a joinable thread would
  // abort the process.
  if (loop_.joinable()) {
    shell_.request_exit(0);
    loop_.join();
  }
  desktop_.reset();
}

// May be called repeatedly: the results share the folder, the opener, the shortcuts and the tray,
// but get a new keyring. Shortcuts and tray are passed as plain pointers, so this object must
// outlive the program.
DesktopOptions TestParts::options() {
  DesktopOptions o;
  o.args = {"velm_desktop"};
  o.data_dir = folder / "data";
  o.voiceprint_model = folder / "no-model.onnx";
  o.make_backend = [] { return std::make_shared<audio::FakeBackend>(); };
  o.credentials = std::make_shared<NoCredentials>();
  o.allow_mock_provider = true;
  o.build_provider = [](ProviderKind kind, const providers::ProviderCredentials&, const providers::NetConfig&)
      -> std::expected<std::shared_ptr<providers::Provider>, providers::ProviderError> {
    if (kind == ProviderKind::mock) {
      return std::make_shared<providers::MockProvider>(std::chrono::milliseconds(200));
    }
    return std::unexpected(providers::ProviderError{providers::ProviderErrorKind::NotConfigured, "test"});
  };
  o.account_origin = "https://account.velmora.example";
  o.keyring = std::make_shared<platform::FakeKeyring>();
  o.opener = opener;
  o.machine_id = std::make_shared<platform::FixedMachineIdSource>("0123456789abcdef0123456789abcdef");
  o.shortcuts = &shortcuts;
  o.tray = &tray;
  return o;
}

void DesktopFixture::start(DesktopOptions options) {
  desktop_ = std::make_unique<Desktop>(shell_, std::move(options));
  loop_ = std::thread([this] { exit_code_ = desktop_->run(); });
  shell_.wait_running();
}

int DesktopFixture::finish() {
  // The join also makes the exit code, written on the loop's thread, readable here without a lock.
  loop_.join();
  return exit_code_;
}

std::string DesktopFixture::ok(std::string command, std::string args) {
  // Blocks until the reply is there. A rejection marks the test as failed but doesn't stop it.
  const PageReply reply = shell_.invoke("main", command, std::move(args)).get();
  EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
  return reply.json;
}

}  // namespace velm::desktop::testing
