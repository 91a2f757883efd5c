/*
 * Looks for a new release, downloads it in the background, holds the package and installs it on
 * request. update_loop calls run_update_check, which asks the layer and, for a release not yet
 * held, spawns download_update; that one leaves the package in UpdaterState, where
 * install_held_update picks it up. UpdaterState is the shared record: changes go through change(),
 * and what it returns is sent to the windows as "update:state". One permit covers a check and the
 * download it starts, so two of them never overlap.
 */
#include "velm/velm-commands/updater.h"

#include <array>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::commands {

namespace {

// Indexed by the numeric value of UpdateStatus in write_update_state, so this order has to follow
// the enum's.
constexpr std::array<std::string_view, 6> kStatusTexts = {"idle",  "checking", "upToDate",
                                                          "downloading", "ready", "failed"};
// Added to the request as raw text once the URL object has done its work: appended through
// url.params() the braces would be percent-encoded and no longer recognisable as placeholders.
constexpr std::string_view kPlaceholders = "?target={{target}}&arch={{arch}}&version={{current_version}}";
constexpr std::uint64_t kProgressStep = 5;  // percentage points between two progress events

spdlog::logger& updater_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::updater");
  return *log;
}

using Permit = runtime::AsyncMutex<std::monostate>::Guard;

void emit_update_state(AppHandle& app, const UpdateState& state) {
  std::string json;
  write_update_state(json, state);
  app.emit_to_all("update:state", std::move(json));
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

AppError app_error_from_updater(const UpdaterFailure& failure) {
  return AppError{failure.network ? "update.network" : "update.failed", failure.text};
}

// Accepts 1 to 16 ASCII letters, digits and hyphens: "zh-CN" passes, "zh_CN" and the empty string
// do not. A refused locale is left out of the request, which goes ahead without it.
bool plain_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > 16) return false;
  return std::all_of(locale.begin(), locale.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Runs a blocking layer call; a call that threw comes back as "update.failed".
// The job owns what it uses (the updater, not its layer's bare pointer): a
// caller aborted meanwhile, as by the program's exit, stops waiting while
// the job goes on.
template <class F>
runtime::Async<std::expected<typename std::invoke_result_t<F&>::value_type, AppError>> call_layer(F job) {
  auto running = runtime::run_blocking(std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(AppError{"update.failed", "update task: " + done.error().message});
  if (!*done) co_return std::unexpected(app_error_from_updater(done->error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
    co_return std::expected<void, AppError>{};
  } else {
    co_return std::move(**done);
  }
}

// Reports the share of `total` received, in steps of at least five points.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<UpdaterState> updater, std::shared_ptr<AppHandle> app)
      : updater_(std::move(updater)), app_(std::move(app)) {}

  // With a total of 200 bytes, 8 bytes are 4 percent and stay silent; at 12 bytes 6 percent passes
  // the threshold of 5 and is sent, and the next event waits for 11 percent. After 100 the
  // threshold is 105, which the capped percentage cannot reach.
  void piece(std::size_t bytes, std::optional<std::uint64_t> total) {
    downloaded_ += bytes;
    // Bytes are counted even while the total is unknown, so a total that arrives later gives the
    // right share. A zero total must not reach the division.
    if (!total || *total == 0) return;
    const std::uint64_t percent = std::min<std::uint64_t>(100, downloaded_ * 100 / *total);
    const std::uint64_t threshold = std::min<std::uint64_t>(last_reported_ + kProgressStep, 255);
    if (percent < threshold) return;
    last_reported_ = percent;
    emit_update_state(*app_, updater_->change([&](UpdateState& s) { s.progress = static_cast<double>(percent); }));
  }

 private:
  // Shared: the download job that reports goes on after an aborted caller.
  std::shared_ptr<UpdaterState> updater_;
  std::shared_ptr<AppHandle> app_;
  std::uint64_t downloaded_ = 0;     // bytes so far
  std::uint64_t last_reported_ = 0;  // percent
};

// Runs detached, so it takes its arguments by value and keeps them in the coroutine frame. The
// unnamed permit lives there too: a check started meanwhile waits at check_permit until this ends.
runtime::Async<void> download_update(std::shared_ptr<UpdaterState> updater, std::shared_ptr<AppHandle> app,
                                     UpdateOffer offer, Permit /*held until the download ends*/) {
  auto reporter = std::make_shared<ProgressReporter>(updater, app);
  auto fetching = call_layer([updater, offer, reporter] {
    return updater->layer()->download(offer, [&](std::size_t bytes, std::optional<std::uint64_t> total) {
      reporter->piece(bytes, total);
    });
  });
  auto package = co_await std::move(fetching);
  if (!package) {
    const AppError& error = package.error();
    velm::log::warn(updater_log(), "update download failed", velm::log::kv("code", error.code),
                    velm::log::kv("error", error.message));
    // available is left as it is: the offer stays visible, and a mandatory one still blocks
    // translating through require_no_mandatory_update.
    emit_update_state(*app, updater->change([&](UpdateState& s) {
      s.status = UpdateStatus::failed;
      s.progress.reset();
      s.error_code = error.code;
    }));
    co_return;
  }
  velm::log::info(updater_log(), "update downloaded and verified", velm::log::kv("version", offer.update.version),
                  velm::log::kv("bytes", package->size()));
  // The package is held before "ready" goes out, since an install asked for on that event must
  // find it in take_pending. offer is moved from here, so the log line has to come first.
  updater->hold(PendingDownload{std::move(offer), std::move(*package)});
  emit_update_state(*app, updater->change([](UpdateState& s) {
    s.status = UpdateStatus::ready;
    s.progress.reset();
  }));
}

}  // namespace

// A missing offer or progress is written as null, so both keys are present in every state.
void write_update_state(std::string& out, const UpdateState& state) {
  json::ObjectWriter object(out);
  object.string("status", kStatusTexts[static_cast<std::size_t>(state.status)]);
  object.string("currentVersion", state.current_version);
  if (state.available) {
    json::ObjectWriter available = object.object("available");
    available.string("version", state.available->version);
    available.string("notes", state.available->notes);
    available.optional_string("pubDate", state.available->pub_date);
    available.boolean("mandatory", state.available->mandatory);
    available.close();
  } else {
    object.null("available");
  }
  if (state.progress) {
    object.f64("progress", *state.progress);
  } else {
    object.null("progress");
  }
  object.optional_u64("lastCheckedMs", state.last_checked_ms);
  object.optional_string("errorCode", state.error_code);
  object.boolean("enabled", state.enabled);
  object.close();
}

// Goes by the offer, not by the status, so a mandatory update blocks while it downloads, when it
// is ready and after a failure. The block ends once a check finds no release or one that is not
// mandatory. An app without an UpdaterState is let through.
std::expected<void, AppError> require_no_mandatory_update(AppHandle& app) {
  const std::shared_ptr<UpdaterState> updater = app.managed().get<UpdaterState>();
  if (!updater) return {};
  const UpdateState state = updater->snapshot();
  if (state.available && state.available->mandatory) {
    return std::unexpected(AppError{"app.update_required", "a mandatory update must be installed before translating"});
  }
  return {};
}

// An endpoint ending in /u?ch=beta with device key d1 and locale en ends up as
// /u?target={{target}}&arch={{arch}}&version={{current_version}}&ch=beta&device=d1&locale=en:
// placeholders first, then the endpoint's own query, then the added parameters.
std::expected<std::string, AppError> update_request_url(std::string_view endpoint, std::string_view device_key,
                                                        std::string_view locale) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return std::unexpected(AppError{"update.failed", "update endpoint: " + parsed.error().message()});
  boost::urls::url url(*parsed);
  if (!device_key.empty()) url.params().append({"device", device_key});
  if (plain_locale(locale)) url.params().append({"locale", locale});
  // Both views point into url's buffer, so url must not change until they have been copied into
  // request.
  const std::string_view query = url.encoded_query();
  const std::string_view text = url.buffer();
  // Cuts at the first ? or #, whichever comes earlier; with neither, both finds give npos and the
  // whole text is kept. A fragment is thereby dropped.
  std::string request(text.substr(0, std::min(text.find('?'), text.find('#'))));
  request += kPlaceholders;
  if (!query.empty()) {
    request += '&';
    request += query;
  }
  return request;
}

runtime::Async<std::expected<UpdateState, AppError>> run_update_check(std::shared_ptr<UpdaterState> updater,
                                                                     std::shared_ptr<AppHandle> app) {
  if (updater->endpoint().empty()) co_return updater->snapshot();
  Permit permit = co_await updater->check_permit.lock();
  emit_update_state(*app, updater->change([](UpdateState& s) {
    // A held download stays "ready" during the check, so it does not vanish from view while the
    // layer is asked.
    if (s.status != UpdateStatus::ready) s.status = UpdateStatus::checking;
    s.error_code.reset();
  }));
  const auto engine = app->managed().get<engine::Engine>();
  const std::string locale = engine ? engine->current_settings().ui_language : std::string();
  std::expected<std::string, AppError> url = update_request_url(updater->endpoint(), updater->device_key(), locale);
  // Stored in url so that it leaves by the same path as a bad endpoint: the failure branch below
  // resets the status, and the job never calls through a null layer.
  if (url && updater->layer() == nullptr) {
    url = std::unexpected(AppError{"update.failed", "no self-update facility in this build"});
  }
  std::expected<std::optional<UpdateOffer>, AppError> answer;
  if (!url) {
    answer = std::unexpected(url.error());
  } else {
    // Named: GCC 12 mishandles temporaries inside a co_await expression.
    auto asking = call_layer([updater, request = *url] { return updater->layer()->check(request); });
    answer = co_await std::move(asking);
  }
  const std::uint64_t now = now_unix_ms();
  if (!answer) {
    // Never left at "checking": a held verified download is still ready.
    const bool held = updater->holds_any();
    emit_update_state(*app, updater->change([&](UpdateState& s) {
      s.status = held ? UpdateStatus::ready : UpdateStatus::failed;
      s.error_code = answer.error().code;
      s.last_checked_ms = now;
    }));
    co_return std::unexpected(std::move(answer.error()));
  }
  if (!*answer) {
    (void)updater->take_pending();  // a withdrawn release is not installed
    UpdateState state = updater->change([&](UpdateState& s) {
      s.status = UpdateStatus::up_to_date;
      s.available.reset();
      s.progress.reset();
      s.last_checked_ms = now;
    });
    emit_update_state(*app, state);
    co_return state;
  }
  UpdateOffer offer = std::move(**answer);
  const bool already_held = updater->holds(offer.update.version);
  UpdateState state = updater->change([&](UpdateState& s) {
    s.available = offer.update;
    s.last_checked_ms = now;
    if (already_held) return;
    s.status = UpdateStatus::downloading;
    s.progress = 0;
  });
  emit_update_state(*app, state);
  if (!already_held) {
    velm::log::info(updater_log(), "downloading update", velm::log::kv("version", offer.update.version),
                    velm::log::kv("mandatory", offer.update.mandatory));
    // The check returns with "downloading" while the download goes on under the same permit. offer
    // is moved last, after state and the log line have used it.
    app->runtime().spawn(download_update(updater, app, std::move(offer), std::move(permit)));
  }
  co_return state;
}

// The six hours run from the end of a check. A failed check is logged and tried again at the next
// round, so the loop does not end by itself.
runtime::Async<void> update_loop(std::shared_ptr<UpdaterState> updater, std::shared_ptr<AppHandle> app) {
  co_await runtime::sleep_for(std::chrono::seconds(20));
  for (;;) {
    auto checking = run_update_check(updater, app);
    const auto checked = co_await std::move(checking);
    if (!checked) {
      velm::log::warn(updater_log(), "update check failed", velm::log::kv("code", checked.error().code),
                      velm::log::kv("error", checked.error().message));
    }
    co_await runtime::sleep_for(std::chrono::hours(6));
  }
}

runtime::Async<std::expected<void, AppError>> install_held_update(std::shared_ptr<UpdaterState> updater,
                                                                 std::shared_ptr<AppHandle> app) {
  // Taking the package out first means a second install call meanwhile gets "update.not_ready". It
  // is not put back on failure, so another install needs a new download.
  std::optional<PendingDownload> pending = updater->take_pending();
  if (!pending) co_return std::unexpected(AppError{"update.not_ready", "no downloaded update to install"});
  SelfUpdateLayer* layer = updater->layer();
  const std::string version = pending->offer.update.version;
  auto download = std::make_shared<PendingDownload>(std::move(*pending));
  auto installing =
      call_layer([updater, download] { return updater->layer()->install(download->offer, download->package); });
  auto installed = co_await std::move(installing);  // named, as above
  if (!installed) {
    emit_update_state(*app, updater->change([&](UpdateState& s) {
      s.status = UpdateStatus::failed;
      s.error_code = installed.error().code;
    }));
    co_return std::unexpected(std::move(installed.error()));
  }
  velm::log::info(updater_log(), "update installed; restarting", velm::log::kv("version", version));
  layer->restart();
  co_return std::expected<void, AppError>{};
}

}  // namespace velm::commands
