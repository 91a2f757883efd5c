/*
 * Turns the store's meeting, summary and glossary records into JSON text appended to a caller's
 * string. Each public writer opens one object, adds its fields in a fixed order and closes it.
 * Nested values go through the same string: `key` hands it back, and the next writer appends the
 * value there, which is how the meeting detail contains a whole meeting summary, an AI summary and
 * a summary status. The writers keep no state between calls and report no errors.
 */
#include "history_json.h"

#include "velm/shared-types/json_write.h"
#include "velm/shared-types/language_pair.h"
#include "velm/velm-store/summary.h"

namespace velm::commands {

namespace {

// The key is written even without a line, as null, so a reader finds "line" in every decision,
// action item, question and chapter.
void write_line(json::ObjectWriter& object, const std::optional<store::SummaryLineRef>& line) {
  if (!line) {
    object.null("line");
    return;
  }
  // The inner object writes into the same text as the outer one, so it must be closed before the
  // caller adds its next field.
  json::ObjectWriter inner = object.object("line");
  inner.u64("seq", line->seq);
  inner.i64("startMs", line->start_ms);
  inner.close();
}

// `key` is the field's name in the outer object ("owner" or "askedBy"); the "key" inside the
// object is the person's own.
void write_person(json::ObjectWriter& object, std::string_view key, const std::optional<store::SummaryPerson>& person) {
  if (!person) {
    object.null(key);
    return;
  }
  json::ObjectWriter inner = object.object(key);
  inner.string("key", person->key);
  inner.boolean("me", person->me);
  inner.optional_string("name", person->name);
  inner.close();
}

// The strings go through append_string, which writes them as JSON strings; an empty list still
// gives an array.
void write_strings(std::string& out, const std::vector<std::string>& texts) {
  json::ArrayWriter array(out);
  for (const std::string& text : texts) json::append_string(array.item(), text);
  array.close();
}

// Opens and closes one object per item, so `write` only adds fields and must not close the object
// it is given.
template <class Range, class Write>
void write_array(std::string& out, const Range& items, Write write) {
  json::ArrayWriter array(out);
  for (const auto& item : items) {
    json::ObjectWriter object = array.object();
    write(object, item);
    object.close();
  }
  array.close();
}

// The lists are written even when empty. The lambdas capture nothing: what they write comes from
// the item alone, so the order of fields in each is the order in the text.
void write_ai_summary(std::string& out, const store::AiSummary& s) {
  json::ObjectWriter object(out);
  object.optional_string("title", s.title);
  write_strings(object.key("overview"), s.overview);
  write_array(object.key("decisions"), s.decisions, [](json::ObjectWriter& o, const store::AiSummaryDecision& d) {
    o.string("text", d.text);
    o.string("status", store::decision_status_name(d.status));
    write_line(o, d.line);
  });
  write_array(object.key("actionItems"), s.action_items, [](json::ObjectWriter& o, const store::AiSummaryActionItem& a) {
    o.string("task", a.task);
    write_person(o, "owner", a.owner);
    o.optional_string("due", a.due);
    write_line(o, a.line);
    // Tested for presence, not for value: index 0 is a real index and is written as 0, while a
    // missing one becomes null.
    if (a.recap_index) {
      o.u64("recapIndex", *a.recap_index);
    } else {
      o.null("recapIndex");
    }
    o.boolean("done", a.done);
  });
  write_array(object.key("questions"), s.questions, [](json::ObjectWriter& o, const store::AiSummaryQuestion& q) {
    o.string("text", q.text);
    write_person(o, "askedBy", q.asked_by);
    write_line(o, q.line);
  });
  write_array(object.key("chapters"), s.chapters, [](json::ObjectWriter& o, const store::AiSummaryChapter& c) {
    o.string("title", c.title);
    write_line(o, c.line);
    write_strings(o.key("points"), c.points);
  });
  object.close();
}

}  // namespace

// Used alone and as the "summaryStatus" of a meeting detail, so a field changed here changes in
// both places.
void write_summary_status(std::string& out, const store::SummarySyncStatus& s) {
  json::ObjectWriter object(out);
  object.string("state", store::summary_state_name(s.state));
  object.optional_string("error", s.error);
  object.boolean("synced", s.synced);
  object.boolean("offline", s.offline);
  object.boolean("otherAccount", s.other_account);
  object.boolean("uploading", s.uploading);
  object.close();
}

// Also the "summary" object inside write_meeting_detail. Times are whole milliseconds, with the
// unit in the field's name.
void write_meeting_summary(std::string& out, const store::MeetingSummary& summary) {
  json::ObjectWriter object(out);
  object.string("id", summary.id);
  object.string("title", summary.title);
  object.string("appName", summary.app_name);
  object.u64("startedAtUnixMs", summary.started_at_unix_ms);
  object.u64("durationMs", summary.duration_ms);
  write_language_pair_field(object, summary.languages);
  object.u64("speakerCount", summary.speaker_count);
  object.optional_string("headline", summary.headline);
  object.string("summaryState", store::summary_state_name(summary.summary_state));
  object.boolean("saved", summary.saved);
  object.close();
}

void write_meeting_detail(std::string& out, const store::MeetingDetail& detail) {
  json::ObjectWriter object(out);
  write_meeting_summary(object.key("summary"), detail.summary);
  if (detail.recap) {
    // write_recap returns finished JSON, so it is appended as it is. Writing it as a string field
    // would quote it and turn the object into text.
    object.key("recap") += store::write_recap(*detail.recap);
  } else {
    object.null("recap");
  }
  write_array(object.key("glossaryHits"), detail.glossary_hits, [](json::ObjectWriter& o, const store::GlossaryHitCount& h) {
    o.string("termId", h.term_id);
    o.string("source", h.source);
    o.string("target", h.target);
    o.u64("count", h.count);
  });
  write_array(object.key("speakers"), detail.speakers, [](json::ObjectWriter& o, const store::MeetingSpeaker& s) {
    o.string("key", s.key);
    o.optional_string("label", s.label);
    o.boolean("me", s.me);
  });
  object.u64("segmentCount", detail.segment_count);
  // "aiSummary" is null until there is one; "summaryStatus" below is written either way and
  // carries the state and the error.
  if (detail.ai_summary) {
    write_ai_summary(object.key("aiSummary"), *detail.ai_summary);
  } else {
    object.null("aiSummary");
  }
  write_summary_status(object.key("summaryStatus"), detail.summary_status);
  object.close();
}

// Mode and scope go out as the store's names, not as enum numbers, so reordering the enums does
// not change the JSON.
void write_glossary_term(std::string& out, const store::GlossaryTerm& term) {
  json::ObjectWriter object(out);
  object.string("id", term.id);
  object.string("source", term.source);
  object.optional_string("target", term.target);
  object.string("mode", store::glossary_mode_name(term.mode));
  object.string("scope", store::glossary_scope_name(term.scope));
  write_language_field(object, "sourceLang", term.source_lang);
  write_language_field(object, "targetLang", term.target_lang);
  object.u64("hitCount", term.hit_count);
  object.optional_u64("lastHitUnixMs", term.last_hit_unix_ms);
  object.u64("createdAtUnixMs", term.created_at_unix_ms);
  object.close();
}

void write_open_action_item(std::string& out, const store::OpenActionItem& item) {
  json::ObjectWriter object(out);
  object.string("meetingId", item.meeting_id);
  object.string("meetingTitle", item.meeting_title);
  object.u64("meetingStartedAtUnixMs", item.meeting_started_at_unix_ms);
  object.u64("index", item.index);
  // The store writes this item itself. A change to the "actionItems" fields in write_ai_summary
  // does not reach it.
  store::write_action_item(object.key("item"), item.item);
  object.close();
}

}  // namespace velm::commands
