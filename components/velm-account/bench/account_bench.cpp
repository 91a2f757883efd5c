// Sign-in from the callback URL to "signed in" against the loopback
// backend, beside the yardstick of the same two requests sent bare on the
// same client; and a managed stream served from the held credential.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "account_server.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/credentials.h"
#include "velm/velm-account/http.h"
#include "velm/velm-account/sign_in.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-platform/opener.h"

namespace velm::account {
namespace {

using loopback::AccountServer;
using loopback::Reply;

// Wakes the benchmark when the view reaches "signed in".
class SignedInSignal final : public AccountShell {
 public:
  std::expected<void, std::string> emit_account_changed(const std::string& payload) override {
    if (payload.starts_with(R"({"status":"signedIn")")) {
      std::lock_guard lock(mutex_);
      signed_in_ = true;
      changed_.notify_all();
    }
    return {};
  }
  std::expected<void, std::string> emit_meeting_updated(const std::string&) override { return {}; }
  void focus_main_window() override {}
  void account_presence_changed() override {}
  // Forgets earlier views: cancelling an attempt while signed in also
  // sends a signed-in view.
  void reset() {
    std::lock_guard lock(mutex_);
    signed_in_ = false;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return signed_in_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signed_in_ = false;
};

// CPU time of the whole process (every thread: the account's tasks, its
// blocking pool, the loopback server), per iteration, in ms. The ratio of
// the two sign-in figures is taken from this counter.
class ProcessCpu {
 public:
  ProcessCpu() : start_(now()) {}
  void report(benchmark::State& state) const {
    state.counters["process_cpu_ms"] =
        benchmark::Counter((now() - start_) * 1e3, benchmark::Counter::kAvgIterations);
  }

 private:
  static double now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  double start_;
};

struct Backend {
  Backend() {
    server.script("POST", "/api/v1/auth/app/token", Reply::json(200, R"({"token":"t"})"));
    server.script("GET", "/api/v1/me", Reply::json(200, loopback::me_json("u1", "Ada")));
    server.script("POST", "/api/v1/app/realtime/credentials",
                  Reply::json(200, R"({"url":"wss://s.test/ws","token":"s","expiresAtUnixMs":9000000000000})"));
  }
  AccountServer server;
  std::shared_ptr<net::HttpClient> http = make_account_http_client();
};

void BM_SignInFromCallback(benchmark::State& state) {
  Backend backend;
  runtime::Runtime rt;
  auto shell = std::make_shared<SignedInSignal>();
  auto opener = std::make_shared<platform::RecordingOpener>();
  auto account = Account::create(rt, AccountConfig{backend.server.origin(), "dev", backend.http,
                                                   std::make_shared<platform::FakeKeyring>(), opener, shell});
  ProcessCpu cpu;
  for (auto _ : state) {
    state.PauseTiming();
    cancel_sign_in(*account);
    (void)begin_sign_in(account, "en");
    const std::string url = opener->opened().back();
    const std::size_t at = url.find("&state=") + 7;
    const std::string link = "velmora://auth/callback?code=c&state=" + url.substr(at, url.find('&', at) - at);
    shell->reset();
    state.ResumeTiming();
    handle_deep_link(account, link);
    shell->wait();
  }
  cpu.report(state);
}
BENCHMARK(BM_SignInFromCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRequestsYardstick(benchmark::State& state) {
  Backend backend;
  const std::string origin = backend.server.origin();
  ProcessCpu cpu;
  for (auto _ : state) {
    auto token = backend.http->send({"POST", origin + "/api/v1/auth/app/token", std::nullopt,
                                     R"({"code":"c","codeVerifier":"v","deviceId":"dev"})", {}});
    auto me = backend.http->send({"GET", origin + "/api/v1/me", "Bearer t", std::nullopt, {}});
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(me);
  }
  cpu.report(state);
}
BENCHMARK(BM_BareRequestsYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManagedStreamHeld(benchmark::State& state) {
  Backend backend;
  runtime::Runtime rt;
  auto account = Account::create(rt, AccountConfig{backend.server.origin(), "dev", backend.http,
                                                   std::make_shared<platform::FakeKeyring>(), nullptr, nullptr});
  account->set_token("t");
  ManagedQwenCredentials source(account, "m");
  (void)source.managed_stream(ProviderKind::qwen);
  for (auto _ : state) benchmark::DoNotOptimize(source.managed_stream(ProviderKind::qwen));
  state.counters["backend_requests"] =
      static_cast<double>(backend.server.request_count("POST", "/api/v1/app/realtime/credentials"));
}
BENCHMARK(BM_ManagedStreamHeld);

}  // namespace
}  // namespace velm::account

BENCHMARK_MAIN();
