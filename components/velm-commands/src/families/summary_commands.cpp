// A meeting's AI summary: ask the account backend to write it now, or ask
// how far it is. What the backend cannot take yet is left to the sync loop,
// which the commands wake.
#include "../history_json.h"
#include "store_step.h"
#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-account/summaries.h"
#include "velm/velm-account/sync.h"
#include "velm/velm-store/sync.h"

namespace velm::commands {

namespace {

using velm::log::kv;
using SummaryView = store::SummarySyncStatus;
using ViewResult = std::expected<SummaryView, AppError>;

// Both commands first read the meeting's summary view from the store and ask the backend only when
// the meeting is fully synced. Otherwise they wake the sync loop through the SyncNotifier and
// answer with the view. A request made too early is first marked in the store, so the loop can
// find it. A backend reply is written to the store before the view is read again, so the answer
// reflects what was stored. Store work runs on the blocking pool through store_step.
spdlog::logger& sync_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::sync");
  return *log;
}

// The services both commands take, and the meeting they act on.
struct SummaryCall {
  // Shared pointers keep the services alive while a command is suspended between steps.
  std::shared_ptr<store::Store> store;
  std::shared_ptr<account::Account> account;
  std::shared_ptr<account::SyncNotifier> sync;
  std::string id;
  std::optional<std::string> user;  // the signed-in user, if any
};

std::expected<SummaryCall, Rejection> take_summary_call(const Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(account, call.managed<account::Account>("account"));
  VELM_TAKE(sync, call.managed<account::SyncNotifier>("sync"));
  VELM_TAKE(id, call.arg<json::read_string>("id"));
  // The user is read once, so each view in one command is asked for the same user even if the
  // sign-in changes meanwhile.
  return SummaryCall{engine->store(), account, sync, id, account->signed_in_user_id()};
}

runtime::Async<ViewResult> summary_view(const SummaryCall& c) {
  // The job copies what it needs, since it runs on another thread and should not depend on a
  // reference to `c`.
  auto job = [store = c.store, id = c.id, user = c.user] { return store::summary_sync_status(*store, id, user); };
  return store_step(std::move(job));
}

// Runs one store call that changes the meeting; `notice` says whether a
// window must hear of it ("meeting:updated").
template <class F>
runtime::Async<std::expected<void, AppError>> store_change(const SummaryCall& c, F job) {
  auto running = store_step(std::move(job));  // named: GCC 12 and co_await temporaries
  auto changed = co_await std::move(running);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Only a job that yields bool can raise the event, and only when it yields true. A job that
  // yields void changes the store silently.
  if constexpr (std::is_same_v<typename std::invoke_result_t<F&>::value_type, bool>) {
    if (*changed) account::emit_meeting_updated(*c.account, c.id);
  }
  co_return std::expected<void, AppError>();
}

Reply view_reply(const ViewResult& view) { return reply_with(view, write_summary_status); }

// The backend cannot take the request yet: the sync loop sends it once the
// meeting is there.
runtime::Async<Reply> mark_summary_requested(const SummaryCall& c) {
  auto mark = [store = c.store, id = c.id] { return store::set_summary_state(*store, id, "requested"); };
  auto marked = co_await store_change(c, std::move(mark));
  if (!marked) co_return std::unexpected(reject(marked.error()));
  // The wake-up follows the stored mark; the other way round, the loop could look before there was
  // a request to find.
  c.sync->notify();
  co_return view_reply(co_await summary_view(c));
}

runtime::Async<std::expected<bool, AppError>> fully_synced(const SummaryCall& c) {
  auto job = [store = c.store, id = c.id] { return store::meeting_fully_synced(*store, id); };
  return store_step(std::move(job));
}

runtime::Async<std::expected<void, AppError>> apply_reply(const SummaryCall& c, account::SummaryReply reply) {
  // The reply is turned into an update here, before the job is handed to the pool; the job itself
  // only writes it.
  auto job = [store = c.store, id = c.id, update = account::summary_update_from_reply(std::move(reply))] {
    return store::apply_summary_update(*store, id, update, false);
  };
  return store_change(c, std::move(job));
}

AppError refused(const account::BackendError& error) {
  using Kind = account::BackendError::Kind;
  // The tests run from the error's kind to its status to its code, and the first match wins:
  // status 429 with the code "no_transcript" gives "summary.rate_limited". What matches nothing
  // stays "summary.unavailable".
  std::string code = "summary.unavailable";
  if (error.kind == Kind::signed_out) {
    code = "account.signed_out";
  } else if (error.kind == Kind::network) {
    code = "summary.offline";
  } else if (error.status == 429) {
    code = "summary.rate_limited";
  } else if (error.code == "no_transcript") {
    code = "summary.no_transcript";
  }
  return AppError{std::move(code), "summary request refused: " + error.debug()};
}

runtime::Async<Reply> request_meeting_summary(Call call) {
  VELM_CO_TAKE(c, take_summary_call(call));
  auto view = co_await summary_view(c);
  if (!view) co_return std::unexpected(reject(view.error()));
  // The two states rejected here cannot be mended by waiting, unlike an unfinished upload, which
  // is left to the loop below.
  if (!view->synced) co_return std::unexpected(reject(AppError{"summary.not_synced", "recorded signed out; not on the server"}));
  if (view->other_account) co_return std::unexpected(reject(AppError{"summary.other_account", "recorded with another account"}));
  // Starting from false lets an upload under way skip the store query: `synced` then holds false,
  // passes the error check and leads to the mark.
  std::expected<bool, AppError> synced(false);
  if (!view->uploading) synced = co_await fully_synced(c);
  if (!synced) co_return std::unexpected(reject(synced.error()));
  if (!*synced) {
    auto marked = co_await mark_summary_requested(c);
    co_return marked;
  }

  auto reply = co_await account::post_summary_reply(c.account, account::summary_path(c.id));
  if (reply) {
    auto applied = co_await apply_reply(c, std::move(*reply));
    if (!applied) co_return std::unexpected(reject(applied.error()));
    // The loop is woken only after the reply has been stored.
    c.sync->notify();
    co_return view_reply(co_await summary_view(c));
  }
  const account::BackendError& error = reply.error();
  const bool server = error.kind == account::BackendError::Kind::server;
  // The local sync state is out of step with the server, so it is reset before the request is
  // marked. The user gets a view instead of an error, unless a store step fails.
  if (server && error.status == 404) {
    velm::log::warn(sync_log(), "summary request: the meeting is not on the server; uploading it again",
                    kv("meeting", c.id));
    auto job = [store = c.store, id = c.id] { return store::reset_sync_state(*store, id); };
    auto reset = co_await store_change(c, std::move(job));
    if (!reset) co_return std::unexpected(reject(reset.error()));
    auto marked = co_await mark_summary_requested(c);
    co_return marked;
  }
  // The backend does not yet know that the meeting ended. The header version is raised first and
  // the request then left to the loop, again answering with a view.
  if (server && error.code == "meeting_not_ended") {
    auto job = [store = c.store, id = c.id] { return store::bump_header_version(*store, id); };
    auto bumped = co_await store_change(c, std::move(job));
    if (!bumped) co_return std::unexpected(reject(bumped.error()));
    auto marked = co_await mark_summary_requested(c);
    co_return marked;
  }
  co_return std::unexpected(reject(refused(error)));
}

// Never fails because of the backend: it answers the last known view,
// marked offline when the backend could not be reached.
runtime::Async<Reply> refresh_meeting_summary(Call call) {
  VELM_CO_TAKE(c, take_summary_call(call));
  auto view = co_await summary_view(c);
  if (!view) co_return std::unexpected(reject(view.error()));
  // These states need no backend call. request_meeting_summary rejects them, while a refresh just
  // shows the view.
  if (!view->synced || view->other_account) co_return view_reply(view);
  // Signed out, the view is marked offline without trying the network.
  if (!c.user) {
    view->offline = true;
    co_return view_reply(view);
  }
  if (view->uploading) {
    c.sync->notify();
    co_return view_reply(view);
  }
  // Not on the server yet, or the request not passed on yet: the sync
  // loop's work.
  auto synced = co_await fully_synced(c);
  if (!synced) co_return std::unexpected(reject(synced.error()));
  // The second query is needed only for a fully synced meeting. Synced but still requested gives
  // true, so the loop is woken and the backend is not asked.
  bool loop_work = !*synced;
  if (!loop_work) {
    auto job = [store = c.store, id = c.id] { return store::summary_is_requested(*store, id); };
    auto requested = co_await store_step(std::move(job));
    if (!requested) co_return std::unexpected(reject(requested.error()));
    loop_work = *requested;
  }
  if (loop_work) {
    c.sync->notify();
    co_return view_reply(view);
  }

  auto reply = co_await account::get_summary_reply(c.account, account::summary_path(c.id));
  if (reply) {
    // Read before the reply is moved into apply_reply.
    const bool running = reply->state == "running";
    auto applied = co_await apply_reply(c, std::move(*reply));
    if (!applied) co_return std::unexpected(reject(applied.error()));
    auto now = co_await summary_view(c);
    // The backend's "running" shows up in the answer only where the store still says pending; a
    // view in another state is left alone. The store itself is not changed.
    if (now && running && now->state == store::SummaryState::pending) now->state = store::SummaryState::running;
    co_return view_reply(now);
  }
  const account::BackendError& error = reply.error();
  if (error.kind == account::BackendError::Kind::network) {
    velm::log::info(sync_log(), "summary refresh: offline", kv("error", error.debug()));
    // Only a network failure sets the offline mark. Other failures are logged and the view read at
    // the start is answered unchanged.
    view->offline = true;
  } else if (error.kind == account::BackendError::Kind::server && error.status == 404) {
    // Unlike a request, a refresh does not reset the sync state on a 404.
    velm::log::warn(sync_log(), "summary refresh: the meeting is not on the server", kv("meeting", c.id));
  } else {
    velm::log::warn(sync_log(), "summary refresh failed", kv("error", error.debug()));
  }
  co_return view_reply(view);
}

}  // namespace

void register_summary_commands(CommandTable& table) {
  table.task("request_meeting_summary", request_meeting_summary);
  table.task("refresh_meeting_summary", refresh_meeting_summary);
}

}  // namespace velm::commands
