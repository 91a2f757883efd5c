#include "velm/desktop/quit.h"

#include "velm/shared-types/log.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::desktop {

namespace {

spdlog::logger& quit_log() {
  static const auto log = velm::log::logger("velm_desktop_lib");
  return *log;
}

// A verified download waiting at quit is installed now, so the next start
// runs it; the quit goes on whether or not that worked.
runtime::Async<void> install_update_on_quit(std::shared_ptr<commands::UpdaterState> updater) {
  std::optional<commands::PendingDownload> pending = updater->take_pending();
  if (!pending || updater->layer() == nullptr) co_return;
  auto download = std::make_shared<commands::PendingDownload>(std::move(*pending));
  // The job holds the updater, which owns the layer: the install goes on
  // even when the quit stops waiting for it.
  auto installing = runtime::run_blocking(
      [updater, download] { return updater->layer()->install(download->offer, download->package); });
  const auto installed = co_await std::move(installing);  // named: GCC 12 and co_await temporaries
  static const auto log = velm::log::logger("velm_desktop_lib::updater");
  if (!installed) {
    velm::log::warn(*log, "install on quit failed", velm::log::kv("code", "update.failed"),
                    velm::log::kv("error", "install task: " + installed.error().message));
  } else if (!*installed) {
    velm::log::warn(*log, "install on quit failed",
                    velm::log::kv("code", installed->error().network ? "update.network" : "update.failed"),
                    velm::log::kv("error", installed->error().text));
  } else {
    velm::log::info(*log, "update installed on quit", velm::log::kv("version", download->offer.update.version));
  }
}

}  // namespace

runtime::Async<bool> finish_within(runtime::Async<void> work, runtime::Duration limit) {
  runtime::Runtime* rt = co_await runtime::current_runtime();
  const std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  const runtime::TimePoint until = clock->now() + limit;
  const runtime::JoinHandle task = rt->spawn(std::move(work));
  while (!task.is_finished() && clock->now() < until) {
    co_await runtime::ready(task.when_finished(), runtime::deadline(until));
  }
  co_return task.is_finished();
}

bool QuitControl::on_exit_request(const ExitRequest& request) {
  if (prepared()) return false;
  velm::log::info(quit_log(), "quitting: stopping the session first");
  app_->runtime().spawn(quit_task(request.code.value_or(0)));
  return true;
}

void QuitControl::on_exit() {
  if (prepared()) return;
  velm::log::info(quit_log(), "exiting: stopping the session first");
  app_->runtime().block_on(exit_steps());
}

runtime::Async<void> QuitControl::quit_task(int code) {
  co_await exit_steps();
  shell_.request_exit(code);
}

runtime::Async<void> QuitControl::exit_steps() {
  co_await stop_session_for_quit();
  if (auto updater = app_->managed().get<commands::UpdaterState>()) co_await install_update_on_quit(std::move(updater));
}

runtime::Async<void> QuitControl::stop_session_for_quit() {
  const std::shared_ptr<engine::Engine> engine = app_->managed().get<engine::Engine>();
  if (engine) {
    // The stop's own result (including "no session") does not matter here.
    auto stop = [](std::shared_ptr<engine::Engine> e) -> runtime::Async<void> { (void)co_await e->stop_session(); };
    runtime::Async<bool> stopping = finish_within(stop(engine), session_stop_limit);
    if (co_await std::move(stopping)) {
      // Their lines wait in the journal for the next start.
      if (const std::size_t held = engine->held_meetings().size(); held > 0) {
        velm::log::warn(quit_log(), "quit: meetings not saved yet", velm::log::kv("meetings", held));
      }
      engine->shutdown();
    } else {
      velm::log::warn(quit_log(), "quit: session did not stop in time");
    }
  }
  quit_prepared_.store(true);
}

}  // namespace velm::desktop
