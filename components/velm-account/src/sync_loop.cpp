// The sync loop: waits, then runs a pass over the signed-in user's meetings
// that have work, oldest first, one at a time.
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <set>

#include "log.h"
#include "meeting_upload.h"
#include "velm/shared-types/log.h"
#include "velm/velm-account/sync.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-store/meetings.h"

namespace velm::account {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;

constexpr std::int64_t kQueueLength = 20;
constexpr runtime::Duration kPollEvery = 600s;
constexpr std::int64_t kRecentlyEndedMs = 600'000;
constexpr runtime::Duration kSignalPause = 30s;
// Thirty years of 365 days, the upper bound for one wait.
constexpr std::chrono::seconds kLongestWait{946'080'000};
constexpr std::int64_t kSettleRows = 1000;

// No failure gives 5 s, which is also the idle period between passes; one gives 10 s, and from the
// fourth on it stays at 600 s.
std::chrono::seconds backoff(std::uint32_t failures) {
  static constexpr std::array<std::chrono::seconds, 5> kWaits = {5s, 10s, 30s, 120s, 600s};
  return kWaits[std::min<std::uint32_t>(failures, kWaits.size() - 1)];
}

struct LoopState {
  SyncContext context;
  std::optional<runtime::TimePoint> retry_at;
  std::optional<runtime::TimePoint> last_poll;
  std::optional<runtime::TimePoint> last_pass;
  std::set<std::string> refused;  // gone on the backend; never sent again while the program runs
  std::uint32_t failures = 0;     // failed passes in a row
};

// Reads and acknowledges pending segments in rounds, without sending them, until a read finds
// nothing. A failed read or update ends the loop, since the same rows would only come back.
void mark_all_segments_synced(store::Store& store, std::string_view id) {
  for (;;) {
    auto read = store::pending_segments(store, id, kSettleRows, store::kNoBudget);
    if (!read) {
      velm::log::warn(sync_log(), "sync: cannot read segments", kv("error", read.error().message));
      return;
    }
    // Rows that do not read are acknowledged too, or they would remain pending after the loop
    // ends.
    auto acks = std::move(read->unreadable);
    for (const auto& row : read->rows) acks.emplace_back(row.seq, row.ver);
    if (acks.empty()) return;
    if (auto marked = store::mark_segments_synced(store, id, acks); !marked) {
      velm::log::warn(sync_log(), "sync: cannot update the local queue", kv("error", marked.error().message));
      return;
    }
  }
}

// Clears the local work of a meeting the backend has dropped, so that it does not take up the
// queue on each pass. If it turns up in the queue later, run_pass calls this again.
void settle_refused_meeting(LoopState& loop, const store::PendingMeeting& m) {
  store::Store& store = *loop.context.store;
  mark_all_segments_synced(store, m.id);
  if (auto marked = store::mark_header_synced(store, m.id, m.header_ver); !marked) {
    velm::log::warn(sync_log(), "sync: cannot update the local queue", kv("error", marked.error().message));
  }
  // A summary that was asked for can no longer arrive, so its state goes back to "none"; the
  // update event goes out only if the row changed.
  if (m.summary_state != "requested" && m.summary_state != "pending") return;
  auto changed = store::set_summary_state(store, m.id, "none");
  if (!changed) {
    velm::log::warn(sync_log(), "sync: cannot update the local queue", kv("error", changed.error().message));
  } else if (*changed) {
    emit_meeting_updated(*loop.context.account, m.id);
  }
}

// The queue with each meeting's languages read. A meeting whose languages do
// not read is skipped (and logged once), so that it stops no other.
std::optional<std::vector<SyncQueueItem>> read_queue(LoopState& loop, const std::string& user, bool poll_all,
                                                     std::int64_t now_unix_ms) {
  const store::QueueFilter filter{kQueueLength, poll_all, now_unix_ms - kRecentlyEndedMs};
  auto rows = store::pending_meetings(*loop.context.store, user, filter);
  if (!rows) {
    velm::log::warn(sync_log(), "sync: cannot read the local queue", kv("error", rows.error().message));
    return std::nullopt;
  }
  std::vector<SyncQueueItem> queue;
  for (auto& row : *rows) {
    auto languages = store::parse_language_pair(row.languages);
    if (!languages) {
      if (loop.context.unreadable_logged.insert(row.id).second) {
        velm::log::warn(sync_log(), "sync: skipped a meeting whose languages do not read", kv("meeting", row.id),
                        kv("error", languages.error().message));
      }
      continue;
    }
    queue.push_back(SyncQueueItem{std::move(row), *languages});
  }
  return queue;
}

// Works through the queue once. Only a pass that reaches the end clears the failure count and the
// retry time; a pass cut short leaves last_poll as it was, so a due poll stays due.
runtime::Async<void> run_pass(LoopState& loop, const runtime::Clock& clock) {
  auto user = loop.context.account->signed_in_user_id();
  if (!user) co_return;
  SyncPass pass;
  pass.poll_summaries = !loop.last_poll || clock.now() - *loop.last_poll >= kPollEvery;
  auto queue = read_queue(loop, *user, pass.poll_summaries, clock.unix_ms());
  if (!queue) co_return;
  for (const SyncQueueItem& item : *queue) {
    if (loop.refused.contains(item.meeting.id)) {
      settle_refused_meeting(loop, item.meeting);
      continue;
    }
    auto outcome = co_await sync_meeting(loop.context, item, pass);
    if (!outcome) continue;
    switch (outcome->kind) {
      case SyncOutcome::Kind::retry:
        loop.failures = loop.failures == UINT32_MAX ? loop.failures : loop.failures + 1;
        // Without a wait from the backend an older retry time is dropped and the backoff alone
        // decides.
        loop.retry_at = outcome->wait ? std::optional(clock.now() + *outcome->wait) : std::nullopt;
        co_return;
      // Being signed out is no failure: the backoff does not grow, and later passes stop early
      // while there is no user.
      case SyncOutcome::Kind::signed_out: co_return;
      case SyncOutcome::Kind::deleted:
        velm::log::info(sync_log(), "sync: server refuses this meeting; no longer syncing it",
                        kv("meeting", item.meeting.id), kv("stop", outcome->debug()));
        loop.refused.insert(item.meeting.id);
        settle_refused_meeting(loop, item.meeting);
        continue;
    }
  }
  if (pass.polled) loop.last_poll = clock.now();
  loop.failures = 0;
  loop.retry_at.reset();
}

}  // namespace

spdlog::logger& sync_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::sync");
  return *log;
}

SyncNotifier::SyncNotifier() {
  // Room for one wake: a send that finds the channel full is dropped, as the wake already queued
  // covers it. Ten notifications before the loop looks give one signal.
  auto [sender, receiver] = runtime::channel<Wake>(1);
  sender_ = std::move(sender);
  receiver_.emplace(std::move(receiver));
}

void SyncNotifier::notify() { (void)sender_.try_send(Wake{}); }

std::optional<runtime::Receiver<SyncNotifier::Wake>> SyncNotifier::take_receiver() {
  // Exchanged rather than moved, because a moved-from optional still holds a value; a second call
  // thus gets none.
  return std::exchange(receiver_, std::nullopt);
}

runtime::Async<void> run_sync_loop(std::shared_ptr<store::Store> store, std::shared_ptr<Account> account,
                                   std::shared_ptr<SyncNotifier> notifier) {
  const std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  using Signals = runtime::Inbox<SyncNotifier::Wake>;
  auto receiver = notifier->take_receiver();
  Signals signals = receiver ? Signals(std::move(*receiver)) : Signals();
  LoopState loop{SyncContext{std::move(store), std::move(account), {}, {}, {}}, {}, {}, {}, {}, 0};
  for (;;) {
    runtime::Duration wait = backoff(loop.failures);
    // The later of backoff and Retry-After wins: after one failure with 120 s left to wait it is
    // 120 s, not 10. A retry time already past counts as zero.
    if (loop.retry_at) wait = std::max(wait, std::max<runtime::Duration>(*loop.retry_at - clock->now(), {}));
    wait = std::min<runtime::Duration>(wait, kLongestWait);
    const runtime::TimePoint due = clock->now() + wait;
    bool signalled = false;
    while (!signalled && clock->now() < due) {
      co_await runtime::ready(signals.when_readable(), runtime::deadline(due));
      // Only a taken wake counts as a signal; any other wake-up goes back to waiting for the same
      // deadline.
      signalled = static_cast<bool>(signals.take());
    }
    const auto now = clock->now();
    // A signal cannot shorten a wait the backend asked for; the round starts over.
    if (loop.retry_at && now < *loop.retry_at) continue;
    // After a failure a signal may start a pass early, but not within 30 s of the last one's
    // start.
    if (signalled && loop.failures > 0 && loop.last_pass && now - *loop.last_pass < kSignalPause) continue;
    loop.last_pass = now;
    co_await run_pass(loop, *clock);
  }
}

}  // namespace velm::account
