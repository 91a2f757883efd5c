/*
 * Reads and writes the recap JSON kept in the meetings table and works on the action items inside
 * it. parse_recap and write_recap are the two ends of one format, so a key changed in one has to
 * change in the other. open_action_items walks ended meetings from newest to oldest and goes
 * through readable_recap, which skips broken recaps. set_action_item_done parses directly, so
 * there a broken recap is an error. Both database functions hold the store's lock from their first
 * query until they return.
 */
#include <velm/velm-store/recap.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_write.h>
#include <velm/shared-types/log.h>

#include "json_util.h"
#include "sql.h"
#include "unreadable.h"

namespace velm::store {
namespace {

using json::field;
using json::Presence;

// The fields are filled in place through references to item, so a failed read drops the
// half-filled item and hands back just the error. Owner and due are marked optional; text and done
// are not.
json::ReadResult<ActionItem> read_action_item(const boost::json::value& v) {
  ActionItem item;
  auto ok = json::read_record(v, "ActionItem",
                              {
                                  field<json::optional_of<json::read_string>>("owner", item.owner, Presence::optional),
                                  field<json::read_string>("text", item.text),
                                  field<json::optional_of<json::read_string>>("due", item.due, Presence::optional),
                                  field<json::read_bool>("done", item.done),
                              });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return item;
}

std::string_view open_items_sql() {
  return "SELECT id, " VELM_DISPLAY_TITLE ", started_at, recap FROM meetings "
         "WHERE recap IS NOT NULL AND status = 'ended' ORDER BY started_at DESC LIMIT ?1";
}

}  // namespace

// Malformed JSON and well-formed JSON of the wrong shape both come back as a plain message. The
// caller decides whether that means skipping the row or failing.
std::expected<MeetingRecap, std::string> parse_recap(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  MeetingRecap recap;
  auto ok = json::read_record(*value, "MeetingRecap",
                              {
                                  field<read_array<json::read_string>>("bullets", recap.bullets),
                                  field<read_array<read_action_item>>("actionItems", recap.action_items),
                              });
  if (!ok) return std::unexpected(std::move(ok.error().message));
  return recap;
}

std::optional<MeetingRecap> readable_recap(UnreadableRows& unreadable, std::string_view meeting_id,
                                           std::string_view text) {
  // A known bad meeting returns before its text is looked at, so it is parsed and logged once
  // however often the list is read. The set holds meeting ids, not texts, and nothing here takes
  // an id out again.
  if (unreadable.recaps.contains(meeting_id)) return std::nullopt;
  auto recap = parse_recap(text);
  if (recap) return std::move(*recap);
  unreadable.recaps.emplace(meeting_id);
  static const auto log = velm::log::logger("velm_store::meetings");
  velm::log::warn(*log, "skipped an unreadable recap", velm::log::kv("meeting", meeting_id),
                  velm::log::kv("error", recap.error()));
  return std::nullopt;
}

void write_action_item(std::string& out, const ActionItem& item) {
  json::ObjectWriter object(out);
  object.optional_string("owner", item.owner);
  object.string("text", item.text);
  object.optional_string("due", item.due);
  object.boolean("done", item.done);
  object.close();
}

// The JSON is built from the struct alone. Anything parse_recap does not carry into MeetingRecap
// is lost when set_action_item_done writes the recap back.
std::string write_recap(const MeetingRecap& recap) {
  std::string out;
  out.reserve(128);
  json::ObjectWriter object(out);
  {
    // The nested array appends to the same string as the object, so it must be closed before the
    // object's next key is written.
    json::ArrayWriter bullets(object.key("bullets"));
    for (const auto& bullet : recap.bullets) json::append_string(bullets.item(), bullet);
    bullets.close();
  }
  {
    json::ArrayWriter items(object.key("actionItems"));
    for (const auto& item : recap.action_items) write_action_item(items.item(), item);
    items.close();
  }
  object.close();
  return out;
}

std::expected<std::vector<OpenActionItem>, StoreError> open_action_items(Store& store, std::uint32_t limit) {
  // Keeps the count between 1 and 100: a limit of 0 gives 1, 20 stays 20 and 500 becomes 100.
  const std::size_t wanted = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 100);
  std::vector<OpenActionItem> items;
  auto conn = store.lock();
  auto statement = conn->prepare(open_items_sql());
  if (!statement) return std::unexpected(statement.error());
  // Bounds the scan to the 500 newest ended meetings that have a recap, whatever the limit is. An
  // open item in an older meeting is not listed.
  statement->bind_all(std::int64_t{500});
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string id = statement->text(0);
    std::string title = statement->text(1);
    std::int64_t started_at = statement->int64(2);
    std::string_view text = statement->text_view(3);
    // The column reads above return plain values and leave a failure in the statement, so it is
    // checked once, before any of them is used.
    if (statement->error()) return std::unexpected(*statement->error());
    auto recap = readable_recap(conn.unreadable(), id, text);
    if (!recap) continue;
    for (std::size_t i = 0; i < recap->action_items.size(); ++i) {
      if (items.size() >= wanted) return items;
      auto& item = recap->action_items[i];
      if (item.done) continue;
      // The index is the item's place in the whole recap, finished items included, because
      // set_action_item_done looks it up that way. With a finished item at 0 and an open one at 1,
      // the open one is reported as 1. The id and title are not moved, since later items of the
      // same meeting need them too.
      items.push_back({id, title, clamp_unix_ms(started_at), static_cast<std::uint32_t>(i), std::move(item)});
    }
  }
  return items;
}

std::expected<void, StoreError> set_action_item_done(Store& store, std::string_view meeting_id, std::uint32_t index,
                                                     bool done) {
  auto conn = store.lock();
  // Another connection may still change the row between our read and
  // write; the guarded update notices it and the tick is applied again.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::string> old_text;
    {
      auto select = conn->prepare("SELECT recap FROM meetings WHERE id = ?1");
      if (!select) return std::unexpected(select.error());
      select->bind_all(meeting_id);
      auto row = select->next();
      if (!row) return std::unexpected(row.error());
      // A missing meeting and a meeting whose recap is NULL both leave old_text empty and end in
      // the same not-found error. The select goes out of scope before the update is prepared, so
      // no read is still open on this connection when it writes.
      if (*row) old_text = select->optional_text(0);
      if (select->error()) return std::unexpected(*select->error());
    }
    if (!old_text) return std::unexpected(StoreError::not_found("recap of meeting " + std::string(meeting_id)));
    auto recap = parse_recap(*old_text);
    if (!recap) return std::unexpected(StoreError::serialization(recap.error()));
    if (index >= recap->action_items.size()) {
      return std::unexpected(StoreError::invalid("action item " + std::to_string(index) + " out of range"));
    }
    recap->action_items[index].done = done;
    // The old text is part of the condition. If another connection replaced it after the select,
    // no row matches, and the next round starts from the new text and keeps that change. SQLite
    // counts a matched row as changed even when the value is the same, so ticking an item that is
    // already done succeeds.
    auto update = conn->prepare("UPDATE meetings SET recap = ?2 WHERE id = ?1 AND recap = ?3");
    if (!update) return std::unexpected(update.error());
    update->bind_all(meeting_id, write_recap(*recap), *old_text);
    auto changed = update->run();
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) return {};
  }
  return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
}

}  // namespace velm::store
