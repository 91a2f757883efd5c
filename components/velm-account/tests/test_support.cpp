/*
 * Backs the account tests with recording fakes and a fixture that runs a real account against
 * them. The shell fake stores what it is sent under one mutex and hands out copies, so a test can
 * read while runtime threads write. The log capture attaches a sink to the account's logger for
 * its own lifetime. Sign-in helpers build on each other: start an attempt, read its state text
 * from the last opened URL, answer with a deep link carrying that text, then settle the virtual
 * clock so the results can be checked.
 */
#include "test_support.h"

#include <spdlog/sinks/base_sink.h>

#include "velm/shared-types/log.h"
#include "velm/velm-account/sign_in.h"

namespace velm::account::testing {

std::expected<void, std::string> RecordingShell::emit_account_changed(const std::string& payload) {
  std::lock_guard lock(mutex_);
  // The refusal is tested before the payload is stored, so a refused emit leaves no entry in
  // events.
  if (refuse_) return std::unexpected(std::string("no windows"));
  events_.push_back(payload);
  return {};
}

std::expected<void, std::string> RecordingShell::emit_meeting_updated(const std::string& payload) {
  std::lock_guard lock(mutex_);
  if (refuse_) return std::unexpected(std::string("no windows"));
  meeting_updates_.push_back(payload);
  return {};
}

std::vector<std::string> RecordingShell::meeting_updates() const {
  std::lock_guard lock(mutex_);
  return meeting_updates_;
}

void RecordingShell::focus_main_window() {
  std::lock_guard lock(mutex_);
  ++focus_;
}

void RecordingShell::account_presence_changed() {
  std::lock_guard lock(mutex_);
  ++presence_;
}

void RecordingShell::refuse_emits(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<std::string> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int RecordingShell::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_;
}

int RecordingShell::presence_changes() const {
  std::lock_guard lock(mutex_);
  return presence_;
}

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;  // guarded by the base sink's mutex, or `copy_mutex` for readers
  mutable std::mutex copy_mutex;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(copy_mutex);
    // The payload is a view that is valid only during this call, so the text is copied. It is the
    // bare message, without the logger's pattern.
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  velm::log::logger("velm_desktop_lib::account")->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = velm::log::logger("velm_desktop_lib::account")->sinks();
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->copy_mutex);
  return sink_->lines;
}

std::size_t LogCapture::count(std::string_view fragment) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line holding the fragment twice adds one.
  for (const auto& line : lines()) n += line.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::mentions(std::string_view secret) const { return count(secret) > 0; }

AccountTest::AccountTest() : rt_(std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.threads = 2, .blocking_threads = 2, .clock = clock_})) {
  // Created in the body because the backend, keyring, opener and shell are declared after rt_ and
  // don't exist yet while it is initialised.
  account_ = make_account();
}

AccountTest::~AccountTest() {
  // The account goes before the runtime it was created on. The explicit resets also end the
  // runtime while the backend and fakes still exist, which member order alone would not do.
  account_.reset();
  rt_.reset();
}

std::shared_ptr<Account> AccountTest::make_account(bool with_http) {
  return Account::create(*rt_, AccountConfig{backend_.origin(), "dev-1", with_http ? http_ : nullptr, keyring_,
                                             opener_, shell_});
}

std::string AccountTest::state_of_last_url() const {
  const std::string url = opener_->opened().back();
  // Skips the 7 characters of "&state=". If the state is the last parameter, the second find gives
  // npos and substr stops at the end of the URL.
  const std::size_t start = url.find("&state=") + 7;
  return url.substr(start, url.find('&', start) - start);
}

std::string AccountTest::begin_and_call_back(std::string_view query) {
  EXPECT_TRUE(begin_sign_in(account_, "en"));
  std::string state = state_of_last_url();
  handle_deep_link(account_, "velmora://auth/callback?state=" + state + std::string(query));
  settle();
  return state;
}

void AccountTest::sign_in_fully(std::string_view token) {
  // Both replies must be scripted first, because begin_and_call_back settles the program before it
  // returns.
  backend_.script("POST", "/api/v1/auth/app/token", Reply::json(200, "{\"token\":\"" + std::string(token) + "\"}"));
  backend_.script("GET", "/api/v1/me", Reply::json(200, loopback::me_json("u1", "Ada")));
  begin_and_call_back("&code=c1");
  ASSERT_EQ(account_->state().status, AccountStatus::signedIn);
}

std::string json_of(const AccountState& state) { return account_state_json(state); }

}  // namespace velm::account::testing
