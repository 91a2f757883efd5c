#pragma once
// A meeting's recap: summary bullets and action items, stored as JSON in
// meetings.recap. Action items are addressed by their position.

#include <velm/velm-store/error.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

class Store;

struct ActionItem {
  std::optional<std::string> owner;  // who is to do it, a display name
  std::string text;                  // what is to be done
  std::optional<std::string> due;    // free text
  bool done = false;                 // ticked off by the user
  bool operator==(const ActionItem&) const = default;
};

struct MeetingRecap {
  std::vector<std::string> bullets;     // the first one is the meeting's headline
  std::vector<ActionItem> action_items;  // in display order
  bool operator==(const MeetingRecap&) const = default;
};

// One open action item across meetings.
struct OpenActionItem {
  std::string meeting_id;
  std::string meeting_title;  // the summary's title when it has one, else the stored title
  std::uint64_t meeting_started_at_unix_ms = 0;
  std::uint32_t index = 0;  // position in the recap's action_items (done items count)
  ActionItem item;
};

// Strict reading of a stored recap (repeated keys refused); the error is the
// JSON reader's message.
std::expected<MeetingRecap, std::string> parse_recap(std::string_view text);
// Compact JSON, absent owner/due as null.
std::string write_recap(const MeetingRecap& recap);
void write_action_item(std::string& out, const ActionItem& item);

// Open items of ended meetings with a recap, newest meeting first, at most
// `limit` (0 counts as 1, capped at 100). A recap that does not read gives
// none and is logged once.
std::expected<std::vector<OpenActionItem>, StoreError> open_action_items(Store& store, std::uint32_t limit);

// Ticks one action item. The read and the write happen under one hold of
// the store's lock, and the write only replaces the recap that was read, so
// a recap stored meanwhile (by another connection) is never overwritten with
// the old one; the tick is then applied to the new recap.
std::expected<void, StoreError> set_action_item_done(Store& store, std::string_view meeting_id, std::uint32_t index,
                                                     bool done);

}  // namespace velm::store
