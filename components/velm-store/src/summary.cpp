/*
 * Reads the AI summary's JSON leniently into a typed view and a recap, and moves a meeting's
 * summary state through its row in meetings. Small readers drop missing, blank or wrongly typed
 * parts, so one bad item costs only itself. build_ai_summary and build_recap both take action
 * items from action_item_list, which keeps their indexes aligned. apply_summary_update reads the
 * row, decides what changed, builds the recap without holding the store lock, then writes only if
 * the stored state is still the one it read. The stored state "requested" stands outside the named
 * states, and several functions treat it specially.
 */
#include <velm/velm-store/summary.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_read.h>
#include <velm/shared-types/json_write.h>
#include <velm/shared-types/log.h>
#include <velm/shared-types/text.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "languages.h"

namespace velm::store {
namespace {

// Indexed by the numeric value of SummaryState, so the order here must match the enum's.
// "requested" is a stored value only and has no entry.
constexpr std::array<std::string_view, 6> kStateNames = {"none", "pending", "running", "ready", "failed", "skipped"};

// Null both for a missing key and for a value that is not an array, so callers handle the two
// alike.
const boost::json::array* member_array(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr ? value->if_array() : nullptr;
}

// The view borrows the string's bytes and is valid only while the JSON value lives unchanged.
std::string_view view_of(const boost::json::string& text) { return {text.data(), text.size()}; }

// A string value trimmed of Unicode white space; none when empty or not a string.
std::optional<std::string> trimmed_text(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto text = text::trim_unicode(view_of(value->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> member_text(const boost::json::object& object, std::string_view key) {
  return trimmed_text(object.if_contains(key));
}

// Text items: strings, or objects with a string "text"; empty ones skipped.
std::vector<std::string> text_items(const boost::json::value* array_value) {
  // Skipped elements leave no gap: ["a", " ", {"text": "b"}] gives "a" and "b" at positions 0 and
  // 1.
  std::vector<std::string> items;
  const auto* array = array_value != nullptr ? array_value->if_array() : nullptr;
  if (array == nullptr) return items;
  for (const auto& element : *array) {
    std::optional<std::string> text =
        element.is_object() ? member_text(element.get_object(), "text") : trimmed_text(&element);
    if (text) items.push_back(std::move(*text));
  }
  return items;
}

std::vector<std::string> text_items(const boost::json::object* document, std::string_view key) {
  return text_items(document != nullptr ? document->if_contains(key) : nullptr);
}

// The action items that yield a text ("task" first, then "text").
std::vector<std::pair<const boost::json::object*, std::string>> action_item_list(const boost::json::object* document) {
  // The object pointers lead into the document, which must outlive the list. Positions count only
  // the items kept: tasks "A", " " and "B" give A at 0 and B at 1. Recap indexes are these
  // positions, not those of the JSON array.
  std::vector<std::pair<const boost::json::object*, std::string>> list;
  const auto* array = document != nullptr ? member_array(*document, "action_items") : nullptr;
  if (array == nullptr) return list;
  for (const auto& element : *array) {
    const auto* object = element.if_object();
    if (object == nullptr) continue;
    auto text = member_text(*object, "task");
    if (!text) text = member_text(*object, "text");
    if (text) list.emplace_back(object, std::move(*text));
  }
  return list;
}

// The first key with a non-blank string wins, so a blank "due_text" falls through to "due_date".
// The text is kept as written and not parsed as a date.
std::optional<std::string> due_of(const boost::json::object& item) {
  for (std::string_view key : {"due_text", "due_date", "due"}) {
    if (auto due = member_text(item, key)) return due;
  }
  return std::nullopt;
}

// A reference counts only when its line has an entry in `times`; one to an unknown line gives
// none, so a caller never gets a line without its start time.
std::optional<SummaryLineRef> resolve_line(std::optional<std::uint32_t> seq,
                                           const std::map<std::uint32_t, std::uint64_t>& times) {
  if (!seq) return std::nullopt;
  auto it = times.find(*seq);
  if (it == times.end()) return std::nullopt;
  return SummaryLineRef{*seq, static_cast<std::int64_t>(it->second)};
}

// The first entry of "lines" that is a valid, resolved reference.
std::optional<SummaryLineRef> item_line(const boost::json::object& item,
                                        const std::map<std::uint32_t, std::uint64_t>& times) {
  const auto* lines = member_array(item, "lines");
  if (lines == nullptr) return std::nullopt;
  for (const auto& entry : *lines) {
    if (!entry.is_string()) continue;
    if (auto line = resolve_line(parse_line_ref(view_of(entry.get_string())), times)) return line;
  }
  return std::nullopt;
}

// Used by both collect_summary_lines and build_ai_summary, so the line collected for a chapter is
// the one later looked up.
std::optional<std::uint32_t> chapter_start(const boost::json::object& chapter) {
  auto start = member_text(chapter, "start_line");
  return start ? parse_line_ref(*start) : std::nullopt;
}

// The text is trimmed before it is resolved, so " me " still counts as the user.
std::optional<SummaryPerson> person_of(const boost::json::object& item, std::string_view key,
                                       const SpeakerNames& names) {
  auto text = member_text(item, key);
  if (!text) return std::nullopt;
  return resolve_summary_person(*text, names);
}

// Visits the object elements in array order. A null document, a missing key or a value that is not
// an array means no visit, which spares callers these checks.
template <typename Visit>
void for_each_object(const boost::json::object* document, std::string_view key, Visit visit) {
  const auto* array = document != nullptr ? member_array(*document, key) : nullptr;
  if (array == nullptr) return;
  for (const auto& element : *array) {
    if (const auto* object = element.if_object()) visit(*object);
  }
}

// Writes a value recursively, going as deep as the document is nested. Arrays keep their order,
// while object members are sorted.
void write_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: json::append_null(out); break;
    case boost::json::kind::bool_: json::append_bool(out, value.get_bool()); break;
    case boost::json::kind::int64: json::append_i64(out, value.get_int64()); break;
    case boost::json::kind::uint64: json::append_u64(out, value.get_uint64()); break;
    case boost::json::kind::double_: json::append_f64(out, value.get_double()); break;
    case boost::json::kind::string: json::append_string(out, view_of(value.get_string())); break;
    case boost::json::kind::array: {
      json::ArrayWriter array(out);
      for (const auto& element : value.get_array()) write_value(array.item(), element);
      array.close();
      break;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      // Sorting by key makes the text independent of the order in which members arrived:
      // {"b":1,"a":2} is written with "a" first. Pointers are sorted so that no member values are
      // copied.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      json::ObjectWriter object(out);
      for (const auto* member : members) write_value(object.key(member->key()), member->value());
      object.close();
      break;
    }
  }
}

// "running" is stored as "pending".
std::string_view stored_state(std::string_view state) { return state == "running" ? "pending" : state; }

// True when at least one row changed. An UPDATE whose WHERE clause matches nothing is therefore
// false, not an error.
std::expected<bool, StoreError> run_changed(Statement& statement) {
  auto changed = statement.run();
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Sets the state and clears the error, returning whether the row changed. A row already in that
// state without an error is left alone and gives false, as does an unknown meeting. With
// `unless_requested`, the test for "requested" is part of the UPDATE itself, so no other write can
// slip in between test and change.
std::expected<bool, StoreError> update_state(Store& store, std::string_view meeting_id, std::string_view state,
                                             bool unless_requested) {
  auto conn = store.lock();
  auto statement =
      unless_requested
          ? conn->prepare("UPDATE meetings SET summary_state = ?2, summary_error = NULL WHERE id = ?1 "
                          "AND (summary_state IS NOT ?2 OR summary_error IS NOT NULL) AND summary_state IS NOT ?3")
          : conn->prepare("UPDATE meetings SET summary_state = ?2, summary_error = NULL WHERE id = ?1 "
                          "AND (summary_state IS NOT ?2 OR summary_error IS NOT NULL)");
  if (!statement) return std::unexpected(statement.error());
  if (unless_requested) {
    // The third parameter exists only in the guarded statement, hence the two separate bind calls.
    statement->bind_all(meeting_id, stored_state(state), std::string_view("requested"));
  } else {
    statement->bind_all(meeting_id, stored_state(state));
  }
  return run_changed(*statement);
}

// A snapshot of the summary columns of one meeting. The lock is released once it is read, so a
// later write has to check that the state still holds.
struct StoredSummary {
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> summary;
  std::optional<std::string> recap;
  std::string languages;
};

// Takes the store lock for this read alone. An unknown meeting is a not_found error, unlike in
// update_state, where it gives false.
std::expected<StoredSummary, StoreError> read_stored_summary(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT summary_state, summary_error, summary, recap, languages FROM meetings "
                                 "WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  StoredSummary stored{statement->text(0), statement->optional_text(1), statement->optional_text(2),
                       statement->optional_text(3), statement->text(4)};
  // Failures of the column reads above show up only here, so the values must not be used before
  // this check.
  if (statement->error()) return std::unexpected(*statement->error());
  return stored;
}

}  // namespace

// The position in kStateNames is the enum value. Matching is exact, and "requested" gives none, so
// callers that can meet it must test for it first.
std::optional<SummaryState> parse_summary_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<SummaryState>(i);
  }
  return std::nullopt;
}

// The state must be one of the named values, as the index is not checked.
std::string_view summary_state_name(SummaryState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Maps the stored text to the state to show. "requested" shows as pending and unknown text as
// none. None becomes pending while a meeting with an account still has an unsynced header:
// ("none", true, false) gives pending, ("none", true, true) gives none. Other states, such as
// "failed", ignore both flags.
SummaryState derive_summary_state(std::string_view stored, bool has_account, bool header_synced) {
  if (stored == "requested") return SummaryState::pending;
  auto state = parse_summary_state(stored).value_or(SummaryState::none);
  if (state == SummaryState::none && has_account && !header_synced) return SummaryState::pending;
  return state;
}

std::string_view decision_status_name(DecisionStatus status) {
  switch (status) {
    case DecisionStatus::open: return "open";
    case DecisionStatus::disagreed: return "disagreed";
    default: return "agreed";
  }
}

// Accepts a capital "L", an optional single "+" and decimal digits to the end: "L12" and "L+12"
// give 12. "L", "l12", "L-1", "L12a" and "L4294967296" (too large for 32 bits) give none.
std::optional<std::uint32_t> parse_line_ref(std::string_view text) {
  if (text.size() < 2 || text[0] != 'L') return std::nullopt;
  text.remove_prefix(1);
  // std::from_chars does not accept a leading plus, so it is removed first. That can leave
  // nothing, as for "L+", hence the second check for empty text.
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars also succeeds on a numeric prefix, so "12a" is caught only
  // by where it stopped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gathers the line numbers whose start times build_ai_summary needs in its map. All references of
// an item are taken, not just the first, because which of them resolves is known only once the
// times are there. Repeated references collapse in the set.
std::set<std::uint32_t> collect_summary_lines(const boost::json::value& document) {
  std::set<std::uint32_t> seqs;
  const auto* object = document.if_object();
  for (std::string_view key : {"decisions", "action_items", "questions"}) {
    for_each_object(object, key, [&](const boost::json::object& item) {
      const auto* lines = member_array(item, "lines");
      if (lines == nullptr) return;
      for (const auto& entry : *lines) {
        if (!entry.is_string()) continue;
        if (auto seq = parse_line_ref(view_of(entry.get_string()))) seqs.insert(*seq);
      }
    });
  }
  for_each_object(object, "chapters", [&](const boost::json::object& chapter) {
    if (auto seq = chapter_start(chapter)) seqs.insert(*seq);
  });
  return seqs;
}

// Only the exact text "me" is the user. Any other text is kept as the id, and gets a name when its
// speaker_name_key is found in `names`; without a match the name stays empty.
SummaryPerson resolve_summary_person(std::string_view text, const SpeakerNames& names) {
  if (text == "me") return {"me", true, std::nullopt};
  SummaryPerson person{std::string(text), false, std::nullopt};
  if (auto it = names.find(speaker_name_key(text)); it != names.end()) person.name = it->second;
  return person;
}

// Builds the typed view. A document that is not an object gives an empty one, and items without
// their main text are left out. `stored_recap` may be null; it only supplies the done marks and
// the indexes by which action items are found in the recap.
AiSummary build_ai_summary(const boost::json::value& document, const SpeakerNames& names,
                           const std::map<std::uint32_t, std::uint64_t>& start_times,
                           const MeetingRecap* stored_recap) {
  const auto* object = document.if_object();
  AiSummary view;
  if (object != nullptr) view.title = member_text(*object, "title");
  view.overview = text_items(object, "tldr");
  for_each_object(object, "decisions", [&](const boost::json::object& item) {
    auto text = member_text(item, "text");
    if (!text) return;
    // A missing or unrecognised status counts as agreed.
    DecisionStatus status = DecisionStatus::agreed;
    if (const auto* value = item.if_contains("status"); value != nullptr && value->is_string()) {
      auto name = view_of(value->get_string());
      if (name == "open") status = DecisionStatus::open;
      if (name == "disagreed") status = DecisionStatus::disagreed;
    }
    view.decisions.push_back({std::move(*text), status, item_line(item, start_times)});
  });
  auto items = action_item_list(object);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [item, task] = items[i];
    AiSummaryActionItem entry{task, person_of(*item, "owner", names), due_of(*item), item_line(*item, start_times),
                              std::nullopt, false};
    // The index alone is not enough, since the recap may not match this document. If position 1 is
    // "Send notes" here but "Book room" in the recap, the item gets no recap_index and stays not
    // done.
    if (stored_recap != nullptr && i < stored_recap->action_items.size() &&
        stored_recap->action_items[i].text == task) {
      entry.recap_index = static_cast<std::uint32_t>(i);
      entry.done = stored_recap->action_items[i].done;
    }
    view.action_items.push_back(std::move(entry));
  }
  for_each_object(object, "questions", [&](const boost::json::object& item) {
    auto text = member_text(item, "text");
    if (!text) return;
    view.questions.push_back({std::move(*text), person_of(item, "asked_by", names), item_line(item, start_times)});
  });
  for_each_object(object, "chapters", [&](const boost::json::object& chapter) {
    auto title = member_text(chapter, "title");
    if (!title) return;
    // A chapter is kept even when its start line does not resolve; only the title is required.
    view.chapters.push_back({std::move(*title), resolve_line(chapter_start(chapter), start_times),
                             text_items(chapter.if_contains("points"))});
  });
  return view;
}

// The bullets are the "tldr" items followed by the decisions. Done marks are carried over from
// `previous`, which may be null, by matching task text, so they survive a new summary that
// reorders its items.
MeetingRecap build_recap(const boost::json::value& document, std::string_view me_label, const SpeakerNames& names,
                         const MeetingRecap* previous) {
  const auto* object = document.if_object();
  MeetingRecap recap;
  recap.bullets = text_items(object, "tldr");
  auto decisions = text_items(object, "decisions");
  recap.bullets.insert(recap.bullets.end(), std::make_move_iterator(decisions.begin()),
                       std::make_move_iterator(decisions.end()));
  // Marks the previous items already matched, so each passes on its mark once. With two earlier
  // "Call Ann" items, the first done and the second open, two new ones become done and open in
  // that order. Without a previous recap the size is 0, so the loop below never touches the null
  // pointer.
  std::vector<bool> taken(previous != nullptr ? previous->action_items.size() : 0, false);
  for (auto& [item, task] : action_item_list(object)) {
    ActionItem entry;
    entry.text = task;
    if (auto person = person_of(*item, "owner", names)) {
      // The user appears under `me_label`. Another person appears by resolved name only, so an id
      // without a name leaves the owner empty.
      entry.owner = person->me ? std::optional<std::string>(std::string(me_label)) : person->name;
    }
    entry.due = due_of(*item);
    for (std::size_t j = 0; j < taken.size(); ++j) {
      if (!taken[j] && previous->action_items[j].text == entry.text) {
        taken[j] = true;
        entry.done = previous->action_items[j].done;
        break;
      }
    }
    recap.action_items.push_back(std::move(entry));
  }
  return recap;
}

std::string write_summary_document(const boost::json::value& document) {
  std::string out;
  write_value(out, document);
  return out;
}

// Applies a received update and returns true only if the row changed. False covers an unknown
// state, a kept request, nothing new to store, and a stored state that changed during the work. An
// unknown meeting or unreadable stored JSON is an error.
std::expected<bool, StoreError> apply_summary_update(Store& store, std::string_view meeting_id,
                                                     const SummaryUpdate& update, bool keep_requested) {
  static const auto log = velm::log::logger("velm_store::sync");
  if (update.state != "running" && !parse_summary_state(update.state)) {
    velm::log::debug(*log, "unknown summary state", velm::log::kv("state", update.state));
    return false;
  }
  const std::string_view state = stored_state(update.state);
  auto stored = read_stored_summary(store, meeting_id);
  if (!stored) return std::unexpected(stored.error());
  if (keep_requested && stored->state == "requested") return false;
  // An error text is kept for "failed" only; moving to another state clears the stored one.
  std::optional<std::string> error = state == "failed" ? update.error : std::nullopt;

  std::optional<boost::json::value> stored_document;
  if (stored->summary) {
    auto parsed = json::parse(*stored->summary);
    if (!parsed) return std::unexpected(StoreError::serialization(parsed.error().message));
    stored_document = std::move(*parsed);
  }
  const bool ready = state == "ready";
  // Documents are compared as parsed values, so different spacing or member order does not count
  // as new. A summary sent with a state other than "ready" is not stored.
  const bool new_document = ready && update.summary && (!stored_document || *stored_document != *update.summary);
  // "ready" promises a document, so it is refused when neither the update nor the row has one.
  if (ready && !update.summary && !stored_document) return false;
  if (!new_document && state == stored->state && error == stored->error) return false;

  if (!new_document) {
    auto conn = store.lock();
    // The lock was released after the read, so the WHERE clause repeats the state seen then. If
    // "pending" has since become "requested", no row matches and the newer state stays. The
    // summary and recap columns are untouched here.
    auto statement = conn->prepare("UPDATE meetings SET summary_state = ?3, summary_error = ?4 "
                                   "WHERE id = ?1 AND summary_state = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(meeting_id, stored->state, state, error);
    return run_changed(*statement);
  }

  // The recap is about to be replaced, so the old one is read for its done marks. If it cannot be
  // parsed, the update stops instead of losing them.
  std::optional<MeetingRecap> previous;
  if (stored->recap) {
    auto parsed = parse_recap(*stored->recap);
    if (!parsed) return std::unexpected(StoreError::serialization(parsed.error()));
    previous = std::move(*parsed);
  }
  auto me_label = me_label_of(stored->languages);
  if (!me_label) return std::unexpected(me_label.error());
  std::vector<MeetingSpeaker> speakers;
  {
    // The inner block drops the lock before the names and the recap are built; it is taken again
    // for the write.
    auto conn = store.lock();
    auto listed = meeting_speakers(*conn, meeting_id);
    if (!listed) return std::unexpected(listed.error());
    speakers = std::move(*listed);
  }
  auto names = speaker_names(speakers, *update.summary);
  auto recap = build_recap(*update.summary, *me_label, names, previous ? &*previous : nullptr);

  auto conn = store.lock();
  // Summary, recap and state go into one UPDATE, so a reader never sees a recap built from another
  // document. The state check works as in the branch above.
  auto statement = conn->prepare("UPDATE meetings SET summary = ?3, recap = ?4, summary_state = ?5, "
                                 "summary_error = ?6 WHERE id = ?1 AND summary_state = ?2");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id, stored->state, write_summary_document(*update.summary), write_recap(recap), state,
                      error);
  return run_changed(*statement);
}

// Replaces "requested" too; a caller that must not drop a request uses the variant below.
std::expected<bool, StoreError> set_summary_state(Store& store, std::string_view meeting_id, std::string_view state) {
  return update_state(store, meeting_id, state, false);
}

std::expected<bool, StoreError> set_summary_state_unless_requested(Store& store, std::string_view meeting_id,
                                                                   std::string_view state) {
  return update_state(store, meeting_id, state, true);
}

// Reads the raw stored value, since derive_summary_state shows "requested" as pending and hides
// the difference.
std::expected<bool, StoreError> summary_is_requested(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT summary_state = ?2 FROM meetings WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id, std::string_view("requested"));
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  bool requested = statement->boolean(0);
  if (statement->error()) return std::unexpected(*statement->error());
  return requested;
}

// Combines the stored state with the upload versions, all read in one statement so that they
// belong to the same moment. Pending upload means a newer header or at least one segment whose
// `ver` is above its `synced_ver`.
std::expected<SummarySyncStatus, StoreError> summary_sync_status(Store& store, std::string_view meeting_id,
                                                                 const std::optional<std::string>& account_id) {
  auto conn = store.lock();
  auto statement = conn->prepare(
      "SELECT summary_state, summary_error, account_id, header_synced_ver >= header_ver,"
      " header_ver > header_synced_ver OR EXISTS (SELECT 1 FROM segments s"
      " WHERE s.meeting_id = m.id AND s.ver > s.synced_ver)"
      " FROM meetings m WHERE m.id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  std::string state = statement->text(0);
  SummarySyncStatus status;
  status.error = statement->optional_text(1);
  auto owner = statement->optional_text(2);
  bool header_synced = statement->boolean(3);
  bool pending_upload = statement->boolean(4);
  if (statement->error()) return std::unexpected(*statement->error());
  status.state = derive_summary_state(state, owner.has_value(), header_synced);
  // Tells that the meeting has an account, even while uploads are still pending.
  status.synced = owner.has_value();
  // Both flags need an owner and a given account. Owner "a" with account "b" sets other_account
  // and never uploading; without a given account both are false.
  status.other_account = owner && account_id && *owner != *account_id;
  status.uploading = owner && account_id && *owner == *account_id && pending_upload;
  return status;
}

}  // namespace velm::store
