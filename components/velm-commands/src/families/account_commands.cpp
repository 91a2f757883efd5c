// The account: the view, the browser sign-in, the account site's pages,
// refresh and sign-out.
#include <array>

#include "support.h"
#include "velm/velm-account/sign_in.h"
#include "velm/velm-account/sign_out.h"
#include "velm/velm-commands/account_shell.h"
#include "velm/velm-store/store.h"

namespace velm::commands {

namespace {

// Gives the account code its way to the windows and the engine. The application is held weakly, so
// this object does not keep it alive; once it has ended, the emit methods return an error text and
// the other two do nothing.
class AppAccountShell final : public account::AccountShell {
 public:
  explicit AppAccountShell(std::weak_ptr<AppHandle> app) : app_(std::move(app)) {}

  std::expected<void, std::string> emit_account_changed(const std::string& payload) override {
    return emit("account:changed", payload);
  }
  std::expected<void, std::string> emit_meeting_updated(const std::string& payload) override {
    return emit("meeting:updated", payload);
  }
  void focus_main_window() override {
    if (auto app = app_.lock()) app->focus_main_window(std::nullopt);
  }
  // The glossary follows the account; nobody waits for the reload.
  void account_presence_changed() override {
    auto app = app_.lock();
    if (!app) return;
    auto engine = app->managed().get<engine::Engine>();
    if (!engine) return;
    // The engine is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while the coroutine's parameters live in its own frame until the reload ends.
    app->runtime().spawn([](std::shared_ptr<engine::Engine> e) -> runtime::Async<void> {
      co_await e->reload_glossary();
    }(std::move(engine)));
  }

 private:
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    app->emit_to_all(event, payload);
    return {};
  }

  std::weak_ptr<AppHandle> app_;
};

// Forwards to the application while it exists. As in AppAccountShell the reference is weak, and a
// call after the end returns an error text.
class AppOpener final : public platform::Opener {
 public:
  explicit AppOpener(std::weak_ptr<AppHandle> app) : app_(std::move(app)) {}
  std::expected<void, std::string> open_url(std::string_view url) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    return app->open_url(url);
  }
  std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage page) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    return app->open_sound_settings(page);
  }

 private:
  std::weak_ptr<AppHandle> app_;
};

auto take_account(const Call& call) { return call.managed<account::Account>("account"); }

std::string state_json(const account::AccountState& state) { return account::account_state_json(state); }

constexpr std::array<std::string_view, 4> kPageNames = {"overview", "meetings", "terms", "privacy"};

json::ReadResult<account::AccountPage> read_account_page(const boost::json::value& v) {
  return json::read_enum<account::AccountPage>(v, kPageNames);
}

// {"deleteLocalData": bool}, or [bool].
json::ReadResult<bool> read_sign_out_request(const boost::json::value& v) {
  // The record reader fills this variable through the field entry. A read error goes back
  // unchanged, and Call::arg adds the key and command to it.
  bool delete_local_data = false;
  auto read = json::read_record(v, "SignOutRequest", {json::field<json::read_bool>("deleteLocalData", delete_local_data)});
  if (!read) return std::unexpected(std::move(read.error()));
  return delete_local_data;
}

Reply get_account(Call& call) {
  VELM_TAKE(account, take_account(call));
  return state_json(account->state());
}

Reply sign_in(Call& call) {
  VELM_TAKE(account, take_account(call));
  VELM_TAKE(engine, take_engine(call));
  // The interface language is read from the settings at the moment of the call, so a language
  // changed earlier in the same run is followed.
  auto state = account::sign_in(account, engine->current_settings().ui_language);
  if (!state) return std::unexpected(reject(AppError{"internal", std::move(state.error())}));
  return state_json(*state);
}

Reply cancel_sign_in(Call& call) {
  VELM_TAKE(account, take_account(call));
  return state_json(account::cancel_sign_in(*account));
}

Reply open_account_page(Call& call) {
  // Read before the managed objects are looked up, so a bad page name is reported first.
  VELM_TAKE(page, call.arg<read_account_page>("page"));
  VELM_TAKE(account, take_account(call));
  VELM_TAKE(engine, take_engine(call));
  account::open_site_page(*account, page, engine->current_settings().ui_language);
  return reply_null();
}

// Takes the Call by value, unlike the in-place bodies: the coroutine may suspend, and its frame
// must own what it uses afterwards.
runtime::Async<Reply> refresh_account(Call call) {
  VELM_CO_TAKE(account, take_account(call));
  co_return state_json(co_await account::refresh_profile(account));
}

// Stops the session, then wipes the data if asked, then signs out. Each failure returns before the
// later steps: if the wipe fails, the session has already been stopped but sign_out_account has
// not been called.
runtime::Async<Reply> sign_out(Call call) {
  VELM_CO_TAKE(delete_local_data, call.arg<read_sign_out_request>("request"));
  VELM_CO_TAKE(account, take_account(call));
  VELM_CO_TAKE(engine, take_engine(call));
  // A session that is not idle is stopped and awaited first, so the wipe and the sign-out start
  // only after the stop has succeeded.
  if (engine->session_view().state.status != engine::SessionStatus::idle) {
    if (auto stopped = co_await engine->stop_session(); !stopped) co_return std::unexpected(reject(stopped.error()));
  }
  if (delete_local_data) {
    // Named before the co_await: GCC 12 destroys such temporaries twice.
    auto wipe = [store = engine->store()] { return account::wipe_local_data(*store); };
    // The wipe runs on the blocking pool, so the database work does not hold up the runtime's
    // tasks.
    auto wiping = run_blocking_step(std::move(wipe));
    auto wiped = co_await std::move(wiping);
    // Two layers can fail. The outer result is an error when the job threw, the inner one when
    // wipe_local_data itself reported a store error, which keeps its own code and message instead
    // of "internal".
    if (!wiped) co_return std::unexpected(reject(wiped.error()));
    if (!*wiped) {
      store::StoreErrorReply error = store::store_error_to_app_error(std::move(wiped->error()));
      co_return std::unexpected(reject(AppError{std::move(error.code), std::move(error.message)}));
    }
  }
  co_return state_json(co_await account::sign_out_account(account));
}

}  // namespace

// The shared pointer becomes a weak one in the constructor, so the returned shell may outlive the
// application.
std::shared_ptr<account::AccountShell> make_account_shell(const std::shared_ptr<AppHandle>& app) {
  return std::make_shared<AppAccountShell>(app);
}

std::shared_ptr<platform::Opener> make_app_opener(const std::shared_ptr<AppHandle>& app) {
  return std::make_shared<AppOpener>(app);
}

// Commands registered in place finish inside invoke_handler, so their bodies must not wait. The
// two that await other work are tasks and answer later. These names are what a request is matched
// against.
void register_account_commands(CommandTable& table) {
  table.in_place("get_account", get_account);
  table.in_place("sign_in", sign_in);
  table.in_place("cancel_sign_in", cancel_sign_in);
  table.in_place("open_account_page", open_account_page);
  table.task("refresh_account", refresh_account);
  table.task("sign_out", sign_out);
}

}  // namespace velm::commands
