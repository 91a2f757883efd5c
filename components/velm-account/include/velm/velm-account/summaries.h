// A meeting's summary through the account backend: the request and the poll
// the summary commands and the sync loop send, the reply, and the window
// event that tells the pages a meeting's summary changed.
//
// Includes Boost.JSON's value (through the store's summary.h): include it
// only where summaries are handled.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/velm-account/account.h"
#include "velm/velm-account/backend.h"
#include "velm/velm-store/summary.h"

namespace velm::account {

// The backend's summary of a meeting: {"state","error"?,"summary"?}.
struct SummaryReply {
  std::string state;                          // a summary state name, or the backend's own
  std::optional<std::string> error;           // with "failed"
  std::optional<boost::json::value> summary;  // the document
};

store::SummaryUpdate summary_update_from_reply(SummaryReply reply);

// "/api/v1/app/meetings/<id>" with the id percent-encoded as one path
// segment, so that no id can reach another path or a query.
std::string meeting_path(std::string_view meeting_id);
// The meeting path followed by "/summary".
std::string summary_path(std::string_view meeting_id);

// POST {} to `path`: asks the backend to write the summary.
runtime::Async<std::expected<SummaryReply, BackendError>> post_summary_reply(std::shared_ptr<Account> account,
                                                                             std::string path);
// GET `path`: how far the summary is.
runtime::Async<std::expected<SummaryReply, BackendError>> get_summary_reply(std::shared_ptr<Account> account,
                                                                            std::string path);

// Sends "meeting:updated" with the id; a refused emission is logged.
void emit_meeting_updated(const Account& account, std::string_view meeting_id);

}  // namespace velm::account
