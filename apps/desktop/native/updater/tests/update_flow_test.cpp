// The update flow end to end: the commands' steps driving the Linux layer
// against a loopback update server, with keys made for the test; and the
// state rules that need a scripted layer.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"
#include "velm/desktop/updater/fake_updater.h"
#include "velm/desktop/updater/linux_updater.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::desktop::updater {
namespace {

namespace fs = std::filesystem;
using commands::UpdaterState;
using commands::UpdateState;
using commands::UpdateStatus;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bytes that gzip cannot shrink, so that the package has a known size.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  // Xorshift from a fixed seed gives the same bytes on every run. The seed must not be zero: the
  // state would then stay zero, and gzip would shrink the result to almost nothing.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Surrounds each test with an old install, a key pair, a server and a runtime. The usual order is
// to build a package, sign it, script the server with offer(), and then run check() and settled()
// on a new updater().
class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow() {
    fs::create_directories(prefix_ / "bin");
    // Writes "old" to the marker, so a restart that still ran this program would show.
    testing::write_file(prefix_ / "bin" / "velm_desktop", "#!/bin/sh\necho old > \"$VELM_TEST_MARKER\"\n");
    fs::permissions(prefix_ / "bin" / "velm_desktop", fs::perms::owner_all);
  }

  // Each call starts afresh at 0.1.9 with nothing held, whatever happened to the install folder
  // before. The restart hook only counts, which keeps the test process alive. `stall` is how long
  // a transfer may go without a byte.
  std::shared_ptr<UpdaterState> updater(std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    auto layer = make_linux_updater({.public_key = keys_.public_key(),
                                     .current_version = "0.1.9",
                                     .install_prefix = prefix_,
                                     .on_restart = [this] { ++restarts_; },
                                     .stall_timeout = stall});
    UpdateState initial;
    // The layer and the state are told the version separately; keep the two equal.
    initial.current_version = "0.1.9";
    return std::make_shared<UpdaterState>(initial, server_.url("/update"), "0123456789abcdef0123456789abcdef",
                                          std::move(layer));
  }

  // A package of the install tree whose program writes `version` to the marker.
  std::string package(const std::string& version) {
    const fs::path tree = dir_.path() / ("tree-" + version);
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    testing::write_file(tree / "bin" / "velm_desktop",
                        "#!/bin/sh\necho " + version + " > \"$VELM_TEST_MARKER\"\n");
    fs::permissions(tree / "bin" / "velm_desktop", fs::perms::owner_all);
    // Makes the archive large enough to send in pieces. The old install has no such file, so its
    // presence later shows that the new tree is in place.
    testing::write_file(tree / "lib" / "data.bin", noise(200'000));
    const fs::path archive = dir_.path() / ("package-" + version + ".tar.gz");
    // With -C and "." the archive holds bin and lib at its top, without the name of the tree
    // folder.
    const std::string command = "tar -czf '" + archive.string() + "' -C '" + tree.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return testing::read_file(archive);
  }

  // Scripts both routes: the manifest, and the package it points to. `extra` needs a trailing
  // comma, as it is pasted between two members.
  void offer(const std::string& version, const std::string& body, const std::string& signature,
             Answer download = {}, std::string_view extra = "") {
    std::string quoted_signature;
    // A signature file has several lines, and a raw line break is not allowed inside a JSON
    // string.
    for (char c : signature) quoted_signature += c == '\n' ? std::string("\\n") : std::string(1, c);
    server_.route("/update", Answer{.body = R"({"version":")" + version + R"(","notes":"n",)" + std::string(extra) +
                                            R"("platforms":{"linux-x86_64":{"url":")" + server_.url("/package") +
                                            R"(","signature":")" + quoted_signature + R"("}}})"});
    // `download` contributes the status and the pacing; its type and body are replaced here.
    download.content_type = "application/octet-stream";
    download.body = body;
    server_.route("/package", download);
  }

  // Returns as soon as the check is over, while a download it started may still be running;
  // settled() waits for that one. A failed check gives the current snapshot instead.
  UpdateState check(const std::shared_ptr<UpdaterState>& u) {
    auto checked = runtime_.block_on(commands::run_update_check(u, app_));
    return checked ? *checked : u->snapshot();
  }

  // Waits until no check or download holds the permit.
  UpdateState settled(const std::shared_ptr<UpdaterState>& u) {
    // Getting the permit is the whole wait, and it is given back when the coroutine ends. The
    // state is passed by value so that the coroutine holds its own reference.
    runtime_.block_on([](std::shared_ptr<UpdaterState> held) -> runtime::Async<void> {
      auto permit = co_await held->check_permit.lock();
    }(u));
    return u->snapshot();
  }

  std::vector<std::string> update_events() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_->events()) {
      if (event == "update:state") out.push_back(payload);
    }
    return out;
  }

  // Comes first because keys_ and prefix_ are built from it, and so it is also removed last, after
  // the server has stopped.
  testing::TempDir dir_;
  testing::MinisignKeys keys_{dir_.path()};
  // One level down, so that the ".old" folder of an install lands inside "install" and not among
  // the keys and packages.
  fs::path prefix_ = dir_.path() / "install" / "velmora";
  testing::LoopbackHttp server_;
  runtime::Runtime runtime_;
  std::shared_ptr<commands::testing::FakeApp> app_ = std::make_shared<commands::testing::FakeApp>(runtime_);
  std::atomic<int> restarts_{0};
};

TEST_F(UpdateFlow, NewerVersionDownloadsWithProgressInstallsAndRestartsIntoIt) {
  const std::string body = package("0.2.0");
  offer("0.2.0", body, keys_.sign(body, "velm 0.2.0"),
        Answer{.piece = body.size() / 8 + 1, .pace = std::chrono::milliseconds(10)});
  auto u = updater();

  const UpdateState after_check = check(u);
  EXPECT_EQ(after_check.status, UpdateStatus::downloading);
  EXPECT_EQ(after_check.progress, 0);
  ASSERT_TRUE(after_check.available);
  EXPECT_EQ(after_check.available->version, "0.2.0");
  EXPECT_TRUE(after_check.last_checked_ms);

  const UpdateState done = settled(u);
  EXPECT_EQ(done.status, UpdateStatus::ready);
  EXPECT_EQ(done.progress, std::nullopt);
  const auto targets = server_.targets();
  ASSERT_EQ(targets.size(), 2u);
  // Target, architecture and version are filled in by this layer; the scripted layer further down
  // records them as placeholders.
  EXPECT_EQ(targets[0], "/update?target=linux&arch=x86_64&version=0.1.9&device=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(server_.accepts()[1], "application/octet-stream");

  // checking, downloading at 0, progress in steps of at least 5 up to 100,
  // then ready without progress
  const auto events = update_events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_THAT(events.front(), StartsWith(R"({"status":"checking")"));
  EXPECT_THAT(events.back(), StartsWith(R"({"status":"ready")"));
  EXPECT_THAT(events.back(), HasSubstr(R"("progress":null,)"));
  std::vector<int> progress;
  // The first and last events are left out, as they belong to checking and ready and carry no
  // download progress.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const std::size_t at = events[i].find(R"("progress":)");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 11 characters long, so this starts at the number; stoi stops at the
    // comma after it.
    progress.push_back(std::stoi(events[i].substr(at + 11)));
  }
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  // From 12 the next report may be 17 but not 16, which bounds the number of events a long
  // download sends.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1] + 5) << i;

  ASSERT_TRUE(runtime_.block_on(commands::install_held_update(u, app_)));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(testing::read_file(prefix_ / "lib" / "data.bin").size(), 200'000u);
  fs::path old = prefix_;
  // += extends the last name to "velmora.old"; the / operator would have gone inside the folder.
  old += ".old";
  EXPECT_TRUE(fs::exists(old / "bin" / "velm_desktop"));

  const fs::path marker = dir_.path() / "marker";
  // Set before the fork, so that the child and the program it becomes inherit it.
  setenv("VELM_TEST_MARKER", marker.c_str(), 1);
  const pid_t child = fork();
  if (child == 0) {
    char name[] = "velm_desktop";
    char* argv[] = {name, nullptr};
    // A successful exec does not come back. If it fails, _exit leaves at once, without running the
    // test program's exit handlers or flushing its buffers a second time.
    exec_installed_program(prefix_, argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The marker holds what the new program wrote; the old one would have left "old".
  EXPECT_EQ(testing::read_file(marker), "0.2.0\n");

  // The previous tree stays beside the new one until this call.
  remove_previous_install(prefix_);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(UpdateFlow, AnswersThatEndInUpToDateOrFailed) {
  const std::string body = package("0.2.0");
  std::string tampered = body;
  // Changes one byte but not the length; the case below pairs it with the signature of the intact
  // body.
  tampered[tampered.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    // Run inside the loop and not while the list is built, because the cases overwrite the same
    // two routes.
    std::function<void()> script;
    UpdateStatus status;
    std::optional<std::string> code;
  };
  // A bad HTTP status, for the manifest or the package, ends in update.network. Content that
  // arrives but cannot be accepted ends in update.failed.
  const Case cases[] = {
      {"no update", [&] { server_.route("/update", Answer{.status = 204}); }, UpdateStatus::up_to_date, std::nullopt},
      {"older version", [&] { offer("0.1.8", body, keys_.sign(body, "0.1.8")); }, UpdateStatus::up_to_date,
       std::nullopt},
      {"tampered package", [&] { offer("0.2.0", tampered, keys_.sign(body, "0.2.0")); }, UpdateStatus::failed,
       "update.failed"},
      {"trusted comment names another version", [&] { offer("0.2.0", body, keys_.sign(body, "0.2.1")); },
       UpdateStatus::failed, "update.failed"},
      {"package missing",
       [&] {
         offer("0.2.0", body, keys_.sign(body, "0.2.0"));
         // Replaces the route that offer() has just set, so the manifest is good and only the
         // download fails.
         server_.route("/package", Answer{.status = 404});
       },
       UpdateStatus::failed, "update.network"},
      {"endpoint fails", [&] { server_.route("/update", Answer{.status = 500}); }, UpdateStatus::failed,
       "update.network"},
      {"manifest broken", [&] { server_.route("/update", Answer{.body = "{"}); }, UpdateStatus::failed,
       "update.failed"},
  };
  for (const Case& c : cases) {
    c.script();
    // A new updater for each case, so that no error or held package carries over.
    auto u = updater();
    (void)check(u);
    const UpdateState state = settled(u);
    EXPECT_EQ(state.status, c.status) << c.what;
    EXPECT_EQ(state.error_code, c.code) << c.what;
    // The time of the check is recorded for failures too.
    EXPECT_TRUE(state.last_checked_ms) << c.what;
    EXPECT_EQ(state.progress, std::nullopt) << c.what;
    EXPECT_FALSE(u->holds_any()) << c.what;
  }
}

TEST_F(UpdateFlow, AStalledTransferFailsWhileASlowSteadyOneFinishes) {
  const std::string body = package("0.2.0");
  const std::string signature = keys_.sign(body, "0.2.0");
  // No byte for a second fails; one piece every quarter second for about
  // three seconds in all does not.
  offer("0.2.0", body, signature, Answer{.piece = body.size() / 2, .stall_after_first_piece = true});
  auto stalled = updater(std::chrono::seconds(1));
  (void)check(stalled);
  EXPECT_EQ(settled(stalled).status, UpdateStatus::failed);
  EXPECT_EQ(stalled->snapshot().error_code, "update.network");

  // Twelve pieces with 11 pauses of 250 ms take 2.75 seconds. That is well over the limit in
  // total, but each gap is under it, so the limit has to start again with every piece.
  offer("0.2.0", body, signature, Answer{.piece = body.size() / 12 + 1, .pace = std::chrono::milliseconds(250)});
  auto slow = updater(std::chrono::seconds(1));
  (void)check(slow);
  EXPECT_EQ(settled(slow).status, UpdateStatus::ready);
}

TEST_F(UpdateFlow, AMandatoryUpdateGatesTheStartUntilACheckFindsNone) {
  const std::string body = package("0.2.0");
  // The package is offered as 0.2.0 but its signed comment says 0.2.1, so the download is refused
  // after the offer has become known.
  offer("0.2.0", body, keys_.sign(body, "0.2.1"), {}, R"("mandatory":true,)");
  auto u = updater();
  // The gate is given only the app and finds the updater among its managed objects.
  app_->managed().manage(u);
  (void)check(u);
  EXPECT_EQ(settled(u).status, UpdateStatus::failed);  // the download failed: still mandatory
  const auto gate = commands::require_no_mandatory_update(*app_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().code, "app.update_required");
  // A successful check without an offer lifts the gate; the failed download above did not.
  server_.route("/update", Answer{.status = 204});
  (void)check(u);
  EXPECT_TRUE(commands::require_no_mandatory_update(*app_));
}

TEST_F(UpdateFlow, InstallNeedsAWritablePrefixWithAProgram) {
  const std::string body = package("0.2.0");
  offer("0.2.0", body, keys_.sign(body, "0.2.0"));
  // Drives the layer directly, without the state around it. The check does not need the install
  // folder and succeeds, so the refusal comes from install().
  auto layer = make_linux_updater({.public_key = keys_.public_key(),
                                   .current_version = "0.1.9",
                                   .install_prefix = dir_.path() / "missing" / "velmora"});
  auto checked = layer->check(server_.url("/update"));
  ASSERT_TRUE(checked && *checked);
  const auto installed = layer->install(**checked, body);
  ASSERT_FALSE(installed);
  // Not a network failure, which decides between update.failed and update.network.
  EXPECT_FALSE(installed.error().network);
  EXPECT_THAT(installed.error().text, HasSubstr("cannot update itself"));
}

// The state rules around a held download, with a scripted layer.
class HeldDownload : public ::testing::Test {
 protected:
  HeldDownload() {
    UpdateState initial;
    initial.current_version = "0.1.9";
    // layer_ is already built here, as member initialisers run before the constructor body.
    updater_ = std::make_shared<UpdaterState>(initial, "https://updates.example/api/v1/app/update", "", layer_);
  }

  static commands::UpdateOffer offer(std::string version) {
    return commands::UpdateOffer{{std::move(version), "", std::nullopt, false}, "https://p", "sig"};
  }

  // Both steps matter: the check alone may return before the scripted download has been taken and
  // its result stored.
  UpdateState check() {
    (void)runtime_.block_on(commands::run_update_check(updater_, app_));
    runtime_.block_on([](std::shared_ptr<UpdaterState> held) -> runtime::Async<void> {
      auto permit = co_await held->check_permit.lock();
    }(updater_));
    return updater_->snapshot();
  }

  runtime::Runtime runtime_;
  std::shared_ptr<commands::testing::FakeApp> app_ = std::make_shared<commands::testing::FakeApp>(runtime_);
  std::shared_ptr<FakeSelfUpdate> layer_ = std::make_shared<FakeSelfUpdate>();
  std::shared_ptr<UpdaterState> updater_;
};

TEST_F(HeldDownload, ReadySurvivesChecksUntilNoUpdateIsOffered) {
  layer_->answer_check(offer("0.2.0"));
  layer_->answer_download(std::string("package"));
  EXPECT_EQ(check().status, UpdateStatus::ready);

  // A failed check reports its error but keeps the ready status, since the package in hand can
  // still be installed.
  layer_->answer_check(std::unexpected(commands::UpdaterFailure{true, "offline"}));
  UpdateState state = check();
  EXPECT_EQ(state.status, UpdateStatus::ready);
  EXPECT_EQ(state.error_code, "update.network");

  layer_->answer_check(offer("0.2.0"));  // no second download: none is scripted
  state = check();
  EXPECT_EQ(state.status, UpdateStatus::ready);
  // A successful check clears the earlier error, even when it offers the version already held.
  EXPECT_EQ(state.error_code, std::nullopt);

  // An empty optional is a successful check without an offer. It drops the held package, so the
  // install below finds nothing.
  layer_->answer_check(std::optional<commands::UpdateOffer>());
  state = check();
  EXPECT_EQ(state.status, UpdateStatus::up_to_date);
  EXPECT_EQ(state.available, std::nullopt);
  const auto install = runtime_.block_on(commands::install_held_update(updater_, app_));
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().code, "update.not_ready");
  EXPECT_THAT(layer_->checked_urls().front(),
              StartsWith("https://updates.example/api/v1/app/update?target={{target}}&arch={{arch}}"));
}

TEST_F(HeldDownload, AFailedCheckNeverLeavesCheckingBehind) {
  layer_->answer_check(offer("0.2.0"));
  layer_->answer_download(std::string("package"));
  ASSERT_EQ(check().status, UpdateStatus::ready);
  // A newer offer starts another download. Its failure shows as failed, yet the older package is
  // kept.
  layer_->answer_check(offer("0.3.0"));
  layer_->answer_download(std::unexpected(commands::UpdaterFailure{true, "reset"}));
  ASSERT_EQ(check().status, UpdateStatus::failed);  // 0.2.0 is still held
  layer_->answer_check(std::unexpected(commands::UpdaterFailure{true, "offline"}));
  const UpdateState state = check();
  // The status comes from what is held, not from before the check: falling back to the previous
  // failed status would hide that 0.2.0 can be installed.
  EXPECT_EQ(state.status, UpdateStatus::ready);
  EXPECT_EQ(state.error_code, "update.network");
  EXPECT_TRUE(runtime_.block_on(commands::install_held_update(updater_, app_)));
  // The version installed is the one that was downloaded, not 0.3.0, which was offered last.
  EXPECT_EQ(layer_->installed_versions(), std::vector<std::string>{"0.2.0"});
}

TEST_F(HeldDownload, AFailedInstallLosesTheDownload) {
  layer_->answer_check(offer("0.2.0"));
  layer_->answer_download(std::string("package"));
  ASSERT_EQ(check().status, UpdateStatus::ready);
  // false marks a failure that is not the network's, hence update.failed below; the text is passed
  // on as the message.
  layer_->fail_install({false, "disk full"});
  const auto first = runtime_.block_on(commands::install_held_update(updater_, app_));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "update.failed");
  EXPECT_EQ(first.error().message, "disk full");
  EXPECT_EQ(updater_->snapshot().status, UpdateStatus::failed);
  EXPECT_EQ(updater_->snapshot().error_code, "update.failed");
  // The first attempt used up the held package. A retry therefore needs a new check and download,
  // and is answered with not_ready instead of the old error.
  const auto second = runtime_.block_on(commands::install_held_update(updater_, app_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "update.not_ready");
  EXPECT_EQ(layer_->restarts(), 0);
}

TEST(UpdateRequest, QueryOrderLocaleRuleAndEndpoint) {
  struct Case {
    const char* endpoint;
    const char* key;
    const char* locale;
    const char* url;
  };
  // The fixed parameters come first, then the endpoint's own query, then device and locale; the
  // fragment is dropped. An empty key leaves out device. A locale with an underscore or spaces is
  // left out without an error.
  const Case cases[] = {
      {"https://u.example/api/v1/app/update?channel=beta#x", "abc", "zh-CN",
       "https://u.example/api/v1/app/update?target={{target}}&arch={{arch}}&version={{current_version}}"
       "&channel=beta&device=abc&locale=zh-CN"},
      {"https://u.example/update", "", "zh_CN", "https://u.example/update?target={{target}}&arch={{arch}}&version={{current_version}}"},
      {"https://u.example/update", "", "a very long locale", "https://u.example/update?target={{target}}&arch={{arch}}&version={{current_version}}"},
  };
  for (const Case& c : cases) {
    const auto url = commands::update_request_url(c.endpoint, c.key, c.locale);
    ASSERT_TRUE(url) << c.endpoint << ": " << url.error().message;
    EXPECT_EQ(*url, c.url);
  }
  const auto bad = commands::update_request_url("not a url", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "update.failed");
  EXPECT_THAT(bad.error().message, StartsWith("update endpoint: "));

  // Surrounding white space is trimmed from a configured endpoint. A blank or null one falls back
  // to the default path on the given origin.
  EXPECT_EQ(update_endpoint("  https://x.example/u \n", "https://o.example"), "https://x.example/u");
  EXPECT_EQ(update_endpoint(" \t", "https://o.example"), "https://o.example/api/v1/app/update");
  EXPECT_EQ(update_endpoint(nullptr, "https://o.example"), "https://o.example/api/v1/app/update");
  // An empty second argument gives an empty key despite the prefix, and so no device parameter in
  // the request. A 64-character one gives 32 characters.
  EXPECT_EQ(updater_device_key("velm-1|", ""), "");
  EXPECT_EQ(updater_device_key("velm-1|", std::string(64, 'a')).size(), 32u);
}

}  // namespace
}  // namespace velm::desktop::updater
