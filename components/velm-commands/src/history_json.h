// JSON forms of the history and glossary replies.
#pragma once

#include <string>

#include "velm/velm-store/detail.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/recap.h"
#include "velm/velm-store/summary.h"

namespace velm::commands {

// These writers append one complete object to `out` and keep what is there. Commas between objects
// are the caller's task, as in write_item_page.
void write_meeting_summary(std::string& out, const store::MeetingSummary& summary);
void write_meeting_detail(std::string& out, const store::MeetingDetail& detail);
void write_glossary_term(std::string& out, const store::GlossaryTerm& term);
void write_open_action_item(std::string& out, const store::OpenActionItem& item);
// A meeting's summary status: {"state","error","synced","offline",
// "otherAccount","uploading"}.
void write_summary_status(std::string& out, const store::SummarySyncStatus& s);
// {"items":[...],"total":n}, each item by `write`.
template <class T, class Write>
void write_item_page(std::string& out, const store::ItemPage<T>& page, Write write) {
  out += "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    // The comma comes before each item but the first, so an empty page gives `[]` and two items
    // give `[a,b]`.
    if (i > 0) out += ',';
    write(out, page.items[i]);
  }
  out += "],\"total\":";
  // The page's own total, which can differ from the number of items written above.
  out += std::to_string(page.total);
  out += '}';
}

}  // namespace velm::commands
