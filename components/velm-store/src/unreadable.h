#pragma once
// Reads that go on without a stored text that does not read, so that one
// damaged row hides only itself. What they meet is remembered in the
// store's UnreadableRows and logged once.

#include <velm/velm-store/recap.h>
#include <velm/velm-store/store.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace velm::store {

// The meeting's recap read from `text`; none when it does not read.
std::optional<MeetingRecap> readable_recap(UnreadableRows& unreadable, std::string_view meeting_id,
                                           std::string_view text);

// Reads, once per meeting while the store is open, every line a transcript
// lists, so that the unreadable ones are known before anything is counted:
// a total then never counts a line that no page will show.
std::expected<void, StoreError> check_listed_lines(Connection& connection, std::string_view meeting_id,
                                                   UnreadableRows& unreadable);

}  // namespace velm::store
