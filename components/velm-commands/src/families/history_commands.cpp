// The meeting history: list and search, detail, transcript pages, Markdown
// export, deletion and the recaps' action items. Database work runs on the
// blocking pool; a store failure answers its AppError.
#include "../export.h"
#include "../history_json.h"
#include "store_step.h"
#include "support.h"
#include "velm/velm-store/detail.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/recap.h"
#include "velm/velm-store/store.h"
#include "velm/velm-store/summary.h"

namespace velm::commands {

namespace {

// Reads only what the caller may choose: limit, offset and an optional search. The query's held
// list is not part of the request; list_meetings fills it in.
json::ReadResult<store::MeetingListQuery> read_list_query(const boost::json::value& v) {
  store::MeetingListQuery q;
  auto read = json::read_record(v, "MeetingListQuery",
                                {json::field<json::read_u32>("limit", q.limit), json::field<json::read_u32>("offset", q.offset),
                                 json::field<json::optional_of<json::read_string>>("search", q.search, json::Presence::optional)});
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// Search and speaker may be left out, while the meeting and the page bounds are expected in the
// request.
json::ReadResult<store::SegmentQuery> read_segment_query(const boost::json::value& v) {
  store::SegmentQuery q;
  using json::field;
  using json::Presence;
  auto read = json::read_record(v, "SegmentQuery",
                                {field<json::read_string>("meetingId", q.meeting_id), field<json::read_u32>("limit", q.limit),
                                 field<json::read_u32>("offset", q.offset),
                                 field<json::optional_of<json::read_string>>("search", q.search, Presence::optional),
                                 field<json::optional_of<json::read_string>>("speaker", q.speaker, Presence::optional)});
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// The format is a position in kExportFormats, not an enum, and export_meeting compares it with 0.
struct ExportRequest {
  std::string id;
  std::size_t format = 0;  // 0 markdown, 1 docx
};

// The order is fixed by the numbers in ExportRequest. Keeping docx in the list lets it parse, so
// that export_meeting can refuse it with a message of its own instead of a parse error.
constexpr std::array<std::string_view, 2> kExportFormats = {"markdown", "docx"};

json::ReadResult<std::size_t> read_export_format(const boost::json::value& v) {
  return json::read_enum_index(v, kExportFormats);
}

json::ReadResult<ExportRequest> read_export_request(const boost::json::value& v) {
  ExportRequest r;
  auto read = json::read_record(v, "ExportMeetingRequest",
                                {json::field<json::read_string>("id", r.id), json::field<read_export_format>("format", r.format)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

// An action item has no id of its own here: the meeting and the index together name it, so an
// index means nothing without its meeting.
struct ActionItemUpdate {
  std::string meeting_id;
  std::uint32_t index = 0;
  bool done = false;
};

// The done flag is read from the request like the other two, so one command both ticks an item and
// unticks it.
json::ReadResult<ActionItemUpdate> read_action_item_update(const boost::json::value& v) {
  ActionItemUpdate u;
  auto read = json::read_record(v, "ActionItemUpdate",
                                {json::field<json::read_string>("meetingId", u.meeting_id),
                                 json::field<json::read_u32>("index", u.index), json::field<json::read_bool>("done", u.done)});
  if (!read) return std::unexpected(std::move(read.error()));
  return u;
}

runtime::Async<Reply> list_meetings(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(query, call.arg<read_list_query>("request"));
  // Must come before the job is built, because the lambda copies the query; a list set later would
  // not reach the store.
  query.held = engine->held_meetings();
  auto job = [store = engine->store(), query] { return store::list_meetings(*store, query); };
  auto page = co_await store_step(std::move(job));
  co_return reply_with(page, [](std::string& out, const store::ItemPage<store::MeetingSummary>& p) {
    write_item_page(out, p, write_meeting_summary);
  });
}

runtime::Async<Reply> get_meeting(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(account, call.managed<engine::AccountIdSource>("account"));
  VELM_CO_TAKE(id, call.arg<json::read_string>("id"));
  // The captures are evaluated here, before the job is handed over, so on the pool it works with
  // the store and its own copies and does not touch the engine or the account. The return type is
  // spelled out because the body returns both a detail and a std::unexpected, which deduction
  // could not unite.
  auto job = [store = engine->store(), id, user = account->signed_in_user_id(), held = engine->held_meetings()]()
      -> std::expected<store::MeetingDetail, store::StoreError> {
    auto detail = store::meeting_detail(*store, id);
    if (!detail) return detail;
    // A meeting counts as saved when the engine does not hold it: with held containing only "a",
    // meeting "a" gets false and "b" gets true.
    detail->summary.saved = std::ranges::find(held, id) == held.end();
    auto status = store::summary_sync_status(*store, id, user);
    // A failed status lookup fails the whole request, even though the detail has already been
    // read.
    if (!status) return std::unexpected(std::move(status.error()));
    detail->summary_status = std::move(*status);
    return detail;
  };
  auto detail = co_await store_step(std::move(job));
  co_return reply_with(detail, write_meeting_detail);
}

runtime::Async<Reply> list_meeting_segments(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(query, call.arg<read_segment_query>("request"));
  // The page is cut by the store from the query's limit and offset; nothing is filtered or trimmed
  // afterwards.
  auto job = [store = engine->store(), query] { return store::list_meeting_segments(*store, query); };
  auto page = co_await store_step(std::move(job));
  co_return reply_with(page, [](std::string& out, const store::ItemPage<store::Segment>& p) {
    write_item_page(out, p, store::write_segment);
  });
}

// The meeting a running session records keeps its row until the session
// ends: deleting it would make every later line of the session fail.
std::expected<void, store::StoreError> delete_ended_meeting(store::Store& store, const std::string& id) {
  {
    // The inner block ends the statement and the lock before store::delete_meeting runs, since
    // that function is given the store and not this connection. Keep the call outside the block.
    auto connection = store.lock();
    // The comparison is made in SQL, so a found row holds just one truth value: true for a live
    // meeting, false for another status. An unknown id gives no row at all.
    auto select = connection->prepare("SELECT status = 'live' FROM meetings WHERE id = ?1");
    if (!select) return std::unexpected(select.error());
    select->bind_all(id);
    auto row = select->next();
    if (!row) return std::unexpected(row.error());
    // The row must be tested before its column is read. Without a row the code goes on to
    // delete_meeting, which decides what an unknown id means.
    if (*row && select->boolean(0)) {
      return std::unexpected(store::StoreError::invalid("meeting " + id + " is being recorded; stop the session first"));
    }
  }
  return store::delete_meeting(store, id);
}

runtime::Async<Reply> delete_meeting(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(id, call.arg<json::read_string>("id"));
  // The status check and the deletion share one job, so no return to the coroutine lies between
  // them.
  auto job = [store = engine->store(), id] { return delete_ended_meeting(*store, id); };
  auto deleted = co_await store_step(std::move(job));
  if (!deleted) co_return std::unexpected(reject(deleted.error()));
  co_return reply_null();
}

// Works in three stages: the store is read on the pool, the text is rendered in the coroutine, and
// the file is written in a second pool job. An error at any stage ends the command before the next
// one starts.
runtime::Async<Reply> export_meeting(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(request, call.arg<read_export_request>("request"));
  // Refused before any database work; 0 is markdown in kExportFormats.
  if (request.format != 0) {
    co_return std::unexpected(reject(AppError{"invalid_argument", "only Markdown export is available"}));
  }
  // Header and segments are read in one job and returned as a pair, so the rendering below needs
  // no store access. The explicit return type lets the error paths and the pair share one lambda.
  auto read = [store = engine->store(), id = request.id]()
      -> std::expected<std::pair<store::MeetingDetail, std::vector<store::Segment>>, store::StoreError> {
    // The document shows the row's header and recap, not the detail page's
    // figures: reading those passed over every line's JSON three more times.
    auto detail = store::meeting_header(*store, id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    auto segments = store::load_segments(*store, id);
    if (!segments) return std::unexpected(std::move(segments.error()));
    return std::pair(std::move(*detail), std::move(*segments));
  };
  auto meeting = co_await store_step(std::move(read));
  if (!meeting) co_return std::unexpected(reject(meeting.error()));
  std::string text = render_meeting_markdown(meeting->first, meeting->second);
  // The file name starts from the meeting's title, not its id.
  std::string stem = export_file_stem(meeting->first.summary.title);
  const std::optional<std::filesystem::path> folder = download_folder();
  // Without a folder there is nowhere to write, so the command stops before a write job is made.
  // This test also has to precede the *folder below.
  if (!folder) co_return std::unexpected(reject(AppError{"store.io", "home folder unknown"}));
  // Stem and text are moved into the job, which then owns all it needs; neither may be used after
  // this line.
  auto write = [folder = *folder, stem = std::move(stem), text = std::move(text)] {
    return write_export_file(folder, stem, text);
  };
  // The awaitable is named as well as the job, like the one in get_device_status.
  auto running = run_blocking_step(std::move(write));
  auto written = co_await std::move(running);
  // The outer error means that the job did not run through and is already fit for reject; the
  // inner one comes from write_export_file and is wrapped in an AppError with the code "store.io".
  if (!written) co_return std::unexpected(reject(written.error()));
  if (!*written) co_return std::unexpected(reject(AppError{"store.io", std::move(written->error())}));
  // The reply is null, so the caller learns that the export succeeded but not where the file went.
  co_return reply_null();
}

runtime::Async<Reply> list_open_action_items(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(limit, call.arg<json::read_u32>("limit"));
  // No meeting is named, only a limit, so the items are not tied to a single meeting.
  auto job = [store = engine->store(), limit] { return store::open_action_items(*store, limit); };
  auto items = co_await store_step(std::move(job));
  co_return reply_with(items, [](std::string& out, const std::vector<store::OpenActionItem>& list) {
    out = json_array(list, write_open_action_item);
  });
}

runtime::Async<Reply> set_action_item_done(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(update, call.arg<read_action_item_update>("request"));
  // The job copies the whole update, since the coroutine's frame should not be shared with the
  // pool.
  auto job = [store = engine->store(), update] {
    return store::set_action_item_done(*store, update.meeting_id, update.index, update.done);
  };
  auto done = co_await store_step(std::move(job));
  // Success has no value to send, so the error is turned into a reply here and not by reply_with.
  if (!done) co_return std::unexpected(reject(done.error()));
  co_return reply_null();
}

}  // namespace

// Each of these commands goes through store_step, so all are registered as tasks and none runs in
// place.
void register_history_commands(CommandTable& table) {
  table.task("list_meetings", list_meetings);
  table.task("get_meeting", get_meeting);
  table.task("list_meeting_segments", list_meeting_segments);
  table.task("delete_meeting", delete_meeting);
  table.task("export_meeting", export_meeting);
  table.task("list_open_action_items", list_open_action_items);
  table.task("set_action_item_done", set_action_item_done);
}

}  // namespace velm::commands
