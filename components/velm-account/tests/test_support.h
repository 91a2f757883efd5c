// The account under test: a runtime on a virtual clock, the loopback
// backend, an in-memory keyring, a recording opener and shell, and the
// account's log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account_server.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/http.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::account::testing {

using loopback::AccountServer;
using loopback::Reply;

// Records what the account asks of the desktop shell.
class RecordingShell final : public AccountShell {
 public:
  std::expected<void, std::string> emit_account_changed(const std::string& payload) override;
  std::expected<void, std::string> emit_meeting_updated(const std::string& payload) override;
  void focus_main_window() override;
  void account_presence_changed() override;

  void refuse_emits(bool refuse);
  std::vector<std::string> events() const;  // payloads of "account:changed", in order
  std::vector<std::string> meeting_updates() const;  // payloads of "meeting:updated", in order
  int focus_count() const;
  int presence_changes() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> events_;
  std::vector<std::string> meeting_updates_;
  bool refuse_ = false;
  int focus_ = 0;
  int presence_ = 0;
};

// The account's log lines, collected from the moment of construction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view fragment) const;
  // Whether any line holds `secret`.
  bool mentions(std::string_view secret) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

class AccountTest : public ::testing::Test {
 protected:
  AccountTest();
  ~AccountTest() override;

  // A fresh account on the same keyring, backend and clock (a restart).
  std::shared_ptr<Account> make_account(bool with_http = true);
  // Lets the program settle: runs every handler and blocking job due now.
  void settle() { clock_->advance(std::chrono::milliseconds(0)); }
  AccountState refresh() { return rt_->block_on(refresh_profile(account_)); }
  // Starts a sign-in and answers its callback with `query` (after the
  // state); returns the state text of the attempt.
  std::string begin_and_call_back(std::string_view query);
  std::string state_of_last_url() const;
  // The token signed in with: exchange "t-secret-1" and a profile.
  void sign_in_fully(std::string_view token = "t-secret-1");

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt_;
  AccountServer backend_;
  LogCapture log_;
  std::shared_ptr<platform::FakeKeyring> keyring_ = std::make_shared<platform::FakeKeyring>();
  std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<net::HttpClient> http_ = make_account_http_client();
  std::shared_ptr<Account> account_;
};

// The view's JSON.
std::string json_of(const AccountState& state);

}  // namespace velm::account::testing
