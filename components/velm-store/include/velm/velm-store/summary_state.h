#pragma once
// The state of a meeting's AI summary as stored in meetings.summary_state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velm::store {

enum class SummaryState : std::uint8_t { none, pending, running, ready, failed, skipped };

// "none" .. "skipped", exact; anything else (also "requested") is unknown.
std::optional<SummaryState> parse_summary_state(std::string_view text);
std::string_view summary_state_name(SummaryState state);

// The state as the user sees it: "requested" is pending; none (or an unknown
// text) is pending for a meeting of an account whose header is not uploaded.
SummaryState derive_summary_state(std::string_view stored, bool has_account, bool header_synced);

}  // namespace velm::store
