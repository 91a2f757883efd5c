// One meeting's step of a sync pass: early header, segment batches, final
// header, then the summary request or poll. Store failures are logged and
// never end the step with an outcome; backend failures do.
#include <boost/json/value.hpp>

#include "log.h"
#include "meeting_upload.h"
#include "requests.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"

namespace velm::account {

namespace {

using velm::log::kv;
using Acks = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t kBatchRows = 200;
constexpr std::uint64_t kBatchBytes = 262144;
// At most 10 batches of 200 rows, so 2000 segments for a meeting in one step. Resends and halves
// of a batch are not counted.
constexpr int kBatchesPerMeeting = 10;
// For ten minutes after its end, a meeting's pending summary is polled even in a pass that does
// not poll summaries.
constexpr std::int64_t kRecentlyEndedMs = 600'000;

using Step = std::optional<SyncOutcome>;

void log_queue_update_error(const std::expected<void, store::StoreError>& result) {
  if (!result) velm::log::warn(sync_log(), "sync: cannot update the local queue", kv("error", result.error().message));
}

// The shell hears of the change only when the store reports true, so an update that changed
// nothing causes no event.
void report_summary_state_change(const Account& account, std::string_view id,
                                 const std::expected<bool, store::StoreError>& result) {
  if (!result) {
    velm::log::warn(sync_log(), "sync: cannot update the local queue", kv("error", result.error().message));
  } else if (*result) {
    emit_meeting_updated(account, id);
  }
}

// Pairs each row with the version that was read and sent, so that the store is told exactly which
// version is settled.
Acks acks_of(std::span<const store::PendingSegment> rows) {
  Acks acks;
  acks.reserve(rows.size());
  for (const auto& row : rows) acks.emplace_back(row.seq, row.ver);
  return acks;
}

// An end 599,999 ms ago is recent, one 600,000 ms ago is not. An end in the future counts as zero
// time ago, and a clock before 1970 makes every ended meeting recent.
bool recently_ended(const std::optional<std::int64_t>& ended_at, std::int64_t now_unix_ms) {
  if (!ended_at) return false;
  if (now_unix_ms < 0) return true;
  return std::max<std::int64_t>(now_unix_ms - *ended_at, 0) < kRecentlyEndedMs;
}

bool is_server(const BackendError& error, std::uint16_t status) {
  return error.kind == BackendError::Kind::server && error.status == status;
}

runtime::Async<std::expected<std::optional<std::string>, BackendError>> upload_meeting_header(
    SyncContext& context, const SyncQueueItem& item, bool final) {
  // Every segment, not only the pending ones: the speakers come from all.
  auto loaded = store::load_segments(*context.store, item.meeting.id);
  // If the segments cannot be read the header still goes out, with an empty speaker list.
  std::vector<store::Segment> segments = loaded ? std::move(*loaded) : std::vector<store::Segment>();
  std::string body = meeting_header_json(item, segments, final, local_time_zone_name());
  auto sent = co_await send_authorized(*context.account, "PUT", meeting_path(item.meeting.id), std::move(body));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return decode_reply(*sent, &read_header_reply);
}

runtime::Async<std::expected<void, BackendError>> post_segments(SyncContext& context, std::string_view id,
                                                                std::span<const store::PendingSegment> rows) {
  auto sent = co_await send_authorized(*context.account, "POST", meeting_path(id) + "/segments",
                                       segments_batch_json(rows));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A success status is not enough: if the body is not JSON the error goes back to send_batch,
  // which then does not settle the rows as sent.
  auto decoded = decode_reply(*sent, &read_any_json);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return std::expected<void, BackendError>();
}

// Sends `rows` and settles them: taken, or refused for good. A refused batch
// of several is halved and each half sent again, so that only the segments
// the backend itself refuses one by one are given up. A 404 sends the header
// once per batch (`header_resent`) and the same rows again.
runtime::Async<Step> send_batch(SyncContext& context, const SyncQueueItem& item,
                                std::span<const store::PendingSegment> rows, bool& header_resent) {
  const std::string& id = item.meeting.id;
  for (;;) {
    auto sent = co_await post_segments(context, id, rows);
    if (sent) {
      // Rows are settled only after the backend has taken them. If the store update fails, the
      // failure is logged and the step goes on.
      log_queue_update_error(store::mark_segments_synced(*context.store, id, acks_of(rows)));
      co_return Step();
    }
    const BackendError& error = sent.error();
    if (is_server(error, 404) && !header_resent) {
      // Set before the upload and shared by reference with both halves, so a batch resends the
      // header at most once. A second 404 falls through to sync_outcome_for and ends the step.
      header_resent = true;
      auto header = co_await upload_meeting_header(context, item, false);
      if (!header) co_return sync_outcome_for(header.error());
      continue;
    }
    // Only 400 and 413 are blamed on the rows themselves. Any other failure ends the step and
    // leaves the rows unsettled, to be sent again later.
    if (!is_server(error, 400) && !is_server(error, 413)) co_return sync_outcome_for(error);
    if (rows.size() == 1) {
      velm::log::warn(sync_log(), "sync: segments rejected", kv("error", error.debug()), kv("count", rows.size()));
      // Giving up a row means marking it synced; left pending, it would be read and refused again
      // in later passes.
      log_queue_update_error(store::mark_segments_synced(*context.store, id, acks_of(rows)));
      co_return Step();
    }
    // The second part takes the odd row: 5 rows split into 2 and 3. Halving a full batch of 200
    // reaches single rows after at most 8 splits.
    const std::size_t half = rows.size() / 2;
    auto first = co_await send_batch(context, item, rows.first(half), header_resent);
    // An outcome from the first half ends the batch, and the second half is not sent.
    if (first) co_return first;
    auto second = co_await send_batch(context, item, rows.subspan(half), header_resent);
    co_return second;
  }
}

// Lines whose stored data no longer reads can never be sent: they are
// settled, so that they stop neither this meeting nor the next batches.
// False when they could not be settled.
bool settle_unreadable(SyncContext& context, std::string_view id, const Acks& unreadable) {
  if (unreadable.empty()) return true;
  velm::log::warn(sync_log(), "sync: skipped unreadable segments", kv("meeting", id), kv("count", unreadable.size()));
  auto settled = store::mark_segments_synced(*context.store, id, unreadable);
  log_queue_update_error(settled);
  return settled.has_value();
}

// Step 2; false when the step must end here (budget spent or the store
// unreadable), with success unless an outcome is set.
runtime::Async<std::expected<bool, SyncOutcome>> upload_segments(SyncContext& context, const SyncQueueItem& item,
                                                                 SyncPass& pass) {
  const std::string& id = item.meeting.id;
  // The loop header has no increment because only batches that are sent count; a round that finds
  // nothing but unreadable rows is free.
  for (int batch = 0; batch < kBatchesPerMeeting;) {
    // The budget belongs to the pass, so what one meeting spends is no longer there for others in
    // the same pass.
    if (pass.budget == 0) co_return false;
    auto read = store::pending_segments(*context.store, id, kBatchRows, kBatchBytes);
    if (!read) {
      velm::log::warn(sync_log(), "sync: cannot read segments", kv("error", read.error().message));
      co_return false;
    }
    // Stopping here prevents an endless loop: unsettled rows would come back on the next read, and
    // rounds with only unreadable rows are not counted.
    if (!settle_unreadable(context, id, read->unreadable)) co_return false;
    if (read->rows.empty()) {
      if (!read->unreadable.empty()) continue;  // readable ones may follow
      break;
    }
    // Spent before sending, so a batch that fails costs as much as one that succeeds.
    --pass.budget;
    ++batch;
    bool header_resent = false;
    auto sent = co_await send_batch(context, item, read->rows, header_resent);
    if (sent) co_return std::unexpected(*sent);
  }
  // Also reached when the batch limit runs out with rows still waiting, so true does not mean that
  // all is sent. sync_meeting asks nothing_pending for that.
  co_return true;
}

// One row is enough to know. A failed read or an unreadable row counts as something pending, which
// holds back the final header and the summary request.
bool nothing_pending(SyncContext& context, std::string_view id) {
  auto read = store::pending_segments(*context.store, id, 1, store::kNoBudget);
  return read && read->rows.empty() && read->unreadable.empty();
}

runtime::Async<Step> upload_final_header(SyncContext& context, const SyncQueueItem& item) {
  const std::string& id = item.meeting.id;
  auto header = co_await upload_meeting_header(context, item, true);
  if (!header) co_return sync_outcome_for(header.error());
  // Marks the version read with the queue item, which is the one this header was built from.
  log_queue_update_error(store::mark_header_synced(*context.store, id, item.meeting.header_ver));
  if (const auto& state = *header) {
    // The reply's state is stored only if there is one. "pending" and "running" are set directly;
    // other states go through the conditional setter.
    auto changed = *state == "pending" || *state == "running"
                       ? store::set_summary_state(*context.store, id, *state)
                       : store::set_summary_state_unless_requested(*context.store, id, *state);
    report_summary_state_change(*context.account, id, changed);
  }
  co_return Step();
}

// True only the first time an id is added. It stays until a summary request succeeds, so the two
// repairs in request_summary share one attempt and cannot repeat forever.
bool newly_reuploaded(SyncContext& context, const std::string& id) {
  std::lock_guard lock(context.reuploaded_mutex);
  return context.reuploaded.insert(id).second;
}

runtime::Async<Step> request_summary(SyncContext& context, const SyncQueueItem& item) {
  const std::string& id = item.meeting.id;
  auto reply = co_await post_summary_reply(context.account, summary_path(id));
  if (reply) {
    {
      std::lock_guard lock(context.reuploaded_mutex);
      // The backend accepted the request, so a later loss of this meeting may be repaired again.
      context.reuploaded.erase(id);
    }
    auto applied = store::apply_summary_update(*context.store, id, summary_update_from_reply(std::move(*reply)), false);
    report_summary_state_change(*context.account, id, applied);
    co_return Step();
  }
  const BackendError& error = reply.error();
  if (error.kind != BackendError::Kind::server) co_return sync_outcome_for(error);
  // The status must be tested first, since newly_reuploaded records the id as it answers. A second
  // 404 skips this branch and ends below as a failed summary.
  if (error.status == 404 && newly_reuploaded(context, id)) {
    velm::log::warn(sync_log(), "sync: the server lost the meeting; uploading it again", kv("meeting", id));
    log_queue_update_error(store::reset_sync_state(*context.store, id));
    co_return Step();
  }
  if (error.code == "meeting_not_ended" && newly_reuploaded(context, id)) {
    // Raises the header's version above the synced one, so that sync_meeting sends the final
    // header, with the meeting's end, again.
    log_queue_update_error(store::bump_header_version(*context.store, id));
    co_return Step();
  }
  // Other 4xx answers are final: a 422 is stored as "failed" with the backend's code. 408, 429 and
  // 5xx are left for a retry, and 410 becomes the deleted outcome.
  if (error.status >= 400 && error.status <= 499 && error.status != 408 && error.status != 410 &&
      error.status != 429) {
    velm::log::info(sync_log(), "sync: summary request refused", kv("meeting", id), kv("code", error.code));
    auto applied = store::apply_summary_update(*context.store, id, store::SummaryUpdate{"failed", error.code, {}}, false);
    report_summary_state_change(*context.account, id, applied);
    co_return Step();
  }
  co_return sync_outcome_for(error);
}

runtime::Async<Step> poll_summary(SyncContext& context, const SyncQueueItem& item) {
  const std::string& id = item.meeting.id;
  auto reply = co_await get_summary_reply(context.account, summary_path(id));
  if (!reply) co_return sync_outcome_for(reply.error());
  // Must come before the next statement, which moves the reply's state away.
  if (reply->state == "ready") velm::log::info(sync_log(), "sync: summary ready", kv("meeting", id));
  auto applied = store::apply_summary_update(*context.store, id, summary_update_from_reply(std::move(*reply)), true);
  report_summary_state_change(*context.account, id, applied);
  co_return Step();
}

}  // namespace

// A retry with a 30-second wait reads "Retry(Some(30s))", one without a wait "Retry(None)".
std::string SyncOutcome::debug() const {
  switch (kind) {
    case Kind::signed_out: return "SignedOut";
    case Kind::deleted: return "Deleted";
    case Kind::retry: break;
  }
  return wait ? "Retry(Some(" + std::to_string(wait->count()) + "s))" : "Retry(None)";
}

// A signed-out error and a 410 have outcomes of their own; the rest are retried and logged here,
// so callers need not log them. Only a server error can carry a wait.
SyncOutcome sync_outcome_for(const BackendError& error) {
  switch (error.kind) {
    case BackendError::Kind::signed_out: return {SyncOutcome::Kind::signed_out, std::nullopt};
    case BackendError::Kind::server:
      if (error.status == 410) return {SyncOutcome::Kind::deleted, std::nullopt};
      break;
    case BackendError::Kind::network: break;
  }
  velm::log::warn(sync_log(), "sync: request failed, will retry", kv("error", error.debug()));
  return {SyncOutcome::Kind::retry, error.kind == BackendError::Kind::server ? error.retry_after : std::nullopt};
}

// Works from the versions, states and pending count in the queue item, which are not read again as
// the step changes the store. An empty result means that nothing stands in the way of other
// meetings, not that this one is finished.
runtime::Async<std::optional<SyncOutcome>> sync_meeting(SyncContext& context, const SyncQueueItem& item,
                                                        SyncPass& pass) {
  const store::PendingMeeting& m = item.meeting;
  // Runs when no header version has been marked synced and segments wait. The header goes first
  // because the backend answers 404 to segments of a meeting it does not know.
  if (m.header_synced_ver == 0 && m.pending > 0) {
    auto early = co_await upload_meeting_header(context, item, false);
    if (!early) co_return sync_outcome_for(early.error());
    // A live meeting's header is current as sent; an ended one is sent
    // again, with its end, once nothing is pending.
    if (!m.ended_at) log_queue_update_error(store::mark_header_synced(*context.store, m.id, m.header_ver));
  }
  auto uploaded = co_await upload_segments(context, item, pass);
  if (!uploaded) co_return uploaded.error();
  // A spent budget or an unreadable store ends the step without an outcome; the remaining work is
  // left for another pass.
  if (!*uploaded) co_return Step();

  // Asks the store again, because upload_segments may have stopped at its batch limit.
  const bool settled = nothing_pending(context, m.id);
  if (settled && m.header_ver > m.header_synced_ver) {
    auto final_header = co_await upload_final_header(context, item);
    // Returns even if a summary was requested; that request waits for a later step, when the
    // header versions match.
    co_return final_header;
  }
  if (m.summary_state == "requested") {
    // A summary is requested only for a meeting that has ended and whose segments are all settled.
    if (!settled || !m.ended_at) co_return Step();
    auto requested = co_await request_summary(context, item);
    co_return requested;
  }
  if (m.summary_state == "pending") {
    const bool recent = recently_ended(m.ended_at, context.account->runtime().clock()->unix_ms());
    if (!recent && !pass.poll_summaries) co_return Step();
    // Records in the pass that an older meeting was polled; polls of recently ended ones are not
    // recorded.
    if (!recent) pass.polled = true;
    auto polled = co_await poll_summary(context, item);
    co_return polled;
  }
  co_return Step();
}

}  // namespace velm::account
