/*
 * Folds the stream of Qwen server events into items, each pairing a stretch of source speech with
 * the pieces of its translation, and emits the engine's provider events. Speech and transcription
 * events find or create an item by source id; an assistant item is then linked to it as a piece,
 * and deltas and done events find that piece through translation_ids_. An item closes once its
 * pieces are done and its source is settled, or when a later event sweeps it up. After the session
 * finishes, further events produce nothing.
 */
#include "qwen/normalize.h"

#include <algorithm>
#include <array>

#include "kit/base64.h"
#include "kit/text.h"
#include "velm/shared-types/text.h"

namespace velm::providers::qwen {

namespace {

using K = ProviderErrorKind;

// The first match decides, so the Auth entries outrank the RateLimited ones below them. Entries
// must be lower case, as the text searched is lower-cased.
constexpr std::array<std::pair<std::string_view, ProviderErrorKind>, 21> kKeywords{{
    {"invalidapikey", K::Auth},
    {"invalid_api_key", K::Auth},
    {"invalid api-key", K::Auth},
    {"invalid api key", K::Auth},
    {"unauthorized", K::Auth},
    {"not authorized", K::Auth},
    {"accessdenied", K::Auth},
    {"access_denied", K::Auth},
    {"invalid access token", K::Auth},
    {"authentication", K::Auth},
    {"throttl", K::RateLimited},
    {"ratequota", K::RateLimited},
    {"limit_requests", K::RateLimited},
    {"limit_burst", K::RateLimited},
    {"rate limit", K::RateLimited},
    {"too many requests", K::RateLimited},
    {"quota", K::RateLimited},
    {"arrearage", K::RateLimited},
    {"concurrency", K::RateLimited},
    {"overloaded", K::RateLimited},
    {"resourceexhausted", K::RateLimited},
}};

// These languages are written without spaces between words, so a space between translation pieces
// would show up as a stray gap.
bool joins_without_space(Language target) {
  return target == Language::zh || target == Language::ja || target == Language::yue || target == Language::th;
}

}  // namespace

// The code is preferred as the label, then the type, then the word "error". Code InvalidParameter
// with message "bad rate" and param sample_rate gives "InvalidParameter: bad rate (param
// sample_rate)".
std::string describe_error_info(const ErrorInfo& info) {
  std::string out = info.code ? *info.code : info.type ? *info.type : "error";
  if (info.message && !info.message->empty()) out += ": " + *info.message;
  if (info.param && !info.param->empty()) out += " (param " + *info.param + ")";
  return out;
}

ProviderError classify_qwen_error(const ErrorInfo& info) {
  const std::string haystack =
      ascii_lower(info.code.value_or("") + " " + info.type.value_or("") + " " + info.message.value_or(""));
  for (const auto& [keyword, kind] : kKeywords) {
    if (str_contains(haystack, keyword)) return ProviderError{kind, describe_error_info(info)};
  }
  // An absent type compares unequal to the literal, so an error without one falls to Protocol.
  const K kind = info.type == "invalid_request_error" ? K::Unsupported : K::Protocol;
  return ProviderError{kind, describe_error_info(info)};
}

QwenNormalizer::QwenNormalizer(Language target) : separator_(joins_without_space(target) ? "" : " ") {}

// Pruning comes after dispatch because the handlers hold references to items while they run, and
// because closing an old item may add one more event to the same batch.
std::vector<ProviderEvent> QwenNormalizer::normalize(ServerEvent event) {
  Out out;
  if (finished_) return out;
  dispatch(event, out);
  prune(out);
  return out;
}

// Ends the session from the caller's side, for instance when the connection drops. If the server
// has already ended it, the result is empty, so Closed is emitted once.
std::vector<ProviderEvent> QwenNormalizer::finish(std::optional<ProviderError> error, std::string_view reason) {
  Out out;
  finish_into(std::move(error), reason, out);
  return out;
}

void QwenNormalizer::dispatch(ServerEvent& event, Out& out) {
  using namespace server;
  // The event is visited as a mutable reference, which lets handlers move long strings out of it;
  // it is not used again afterwards.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionFinished>) {
          finish_into(std::nullopt, "session finished", out);
        } else if constexpr (std::is_same_v<E, Error>) {
          error_event(e, out);
        } else if constexpr (std::is_same_v<E, SpeechStarted>) {
          speech_started(e, out);
        } else if constexpr (std::is_same_v<E, SpeechStopped>) {
          speech_stopped(e, out);
        } else if constexpr (std::is_same_v<E, TranscriptionDelta>) {
          Item& item = source_item(e.item_id);
          // A delta that arrives after the final transcript would be appended to text that is
          // already complete, so it is dropped.
          if (item.source_final) return;
          item.source += e.delta;
          source_update(item, false, out);
        } else if constexpr (std::is_same_v<E, TranscriptionCompleted>) {
          transcription_completed(e, out);
        } else if constexpr (std::is_same_v<E, TranscriptionFailed>) {
          transcription_failed(e, out);
        } else if constexpr (std::is_same_v<E, ItemCreated>) {
          // Only assistant items need linking; source items come into being with their first
          // speech or transcription event. An absent role does not match.
          if (e.item.role == "assistant") link_assistant_item(e.previous_item_id, e.item.id, out);
        } else if constexpr (std::is_same_v<E, TranslationDelta>) {
          translation_delta(e, out);
        } else if constexpr (std::is_same_v<E, AudioTranscriptDone>) {
          finish_translation_piece(e.item_id, std::move(e.transcript), out);
        } else if constexpr (std::is_same_v<E, TextDone>) {
          finish_translation_piece(e.item_id, std::move(e.text), out);
        } else if constexpr (std::is_same_v<E, AudioDelta>) {
          audio_delta(e, out);
        } else if constexpr (std::is_same_v<E, ResponseDone>) {
          response_done(e, out);
        }
        // SessionCreated, SessionUpdated and Other carry nothing for the engine.
      },
      event);
}

QwenNormalizer::Item* QwenNormalizer::find(const std::string& id) {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

// Compares addresses, not ids, so the argument must be an element of items_ itself; a copy would
// give the past-the-end index.
std::size_t QwenNormalizer::index_of(const Item& item) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (&items_[i] == &item) return i;
  }
  return items_.size();
}

QwenNormalizer::Item& QwenNormalizer::push_item(std::string id) {
  items_.push_back(Item{});
  items_.back().id = std::move(id);
  return items_.back();
}

// Any source event may be the first to name an item, so an unknown id appends a new one. Items
// therefore stand in the order in which they were first seen, which the sweeps over earlier items
// rely on.
QwenNormalizer::Item& QwenNormalizer::source_item(const std::string& id) {
  if (const auto it = source_ids_.find(id); it != source_ids_.end()) {
    if (Item* item = find(it->second)) return *item;
  }
  source_ids_[id] = id;
  return push_item(id);
}

// A linked id leads to the item of its source. An id that was never linked gets an item of its
// own, with its piece already in place so that text has somewhere to go.
QwenNormalizer::Item& QwenNormalizer::translation_item(const std::string& id) {
  if (const auto it = translation_ids_.find(id); it != translation_ids_.end()) {
    if (Item* item = find(it->second)) return *item;
  }
  translation_ids_[id] = id;
  Item& item = push_item(id);
  item.source_final = true;  // it will never get a source
  item.pieces.push_back(Piece{id, {}, false});
  return item;
}

void QwenNormalizer::source_update(Item& item, bool is_final, Out& out) {
  // Empty text is held back only while the item has shown nothing. Once something was emitted, an
  // empty update does go out, so that a final transcript can clear an earlier partial one.
  if (item.closed || (item.source.empty() && !item.emitted)) return;
  item.emitted = true;
  out.emplace_back(event::SourceText{item.language, is_final, item.speaker, item.id, item.source});
}

// Sends the full text each time, rebuilt from all pieces. With a space as separator, a done piece
// "Hello " and an open piece " world" give "Hello world", not yet final, since every piece must be
// done for that. Blank pieces add no separator but still count for that test.
void QwenNormalizer::translation_update(Item& item, Out& out) {
  std::string text;
  bool all_done = true;
  for (const Piece& piece : item.pieces) {
    all_done = all_done && piece.done;
    const std::string_view trimmed = text::trim_unicode(piece.text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += separator_;
    text += trimmed;
  }
  if (item.closed || (text.empty() && !item.emitted)) return;
  item.emitted = true;
  out.emplace_back(event::TargetText{all_done, item.speaker, item.id, std::move(text)});
}

// Closing twice has no effect. An item that never emitted text closes silently, so the engine gets
// no ItemDone for an id it has not seen text for.
void QwenNormalizer::close_item(Item& item, Out& out) {
  if (item.closed) return;
  item.closed = true;
  if (item.emitted) out.emplace_back(event::ItemDone{item.id});
}

void QwenNormalizer::close_if_complete(Item& item, Out& out) {
  // std::all_of is true for an empty range, so without the first test an item still waiting for
  // its translation would close at once.
  const bool pieces_done = !item.pieces.empty() && std::all_of(item.pieces.begin(), item.pieces.end(),
                                                               [](const Piece& p) { return p.done; });
  if (pieces_done) close_item(item, out);
}

// Authentication and rate-limit errors end the session; other errors become a warning and the
// session goes on.
void QwenNormalizer::error_event(const server::Error& e, Out& out) {
  ProviderError error = classify_qwen_error(e.error);
  if (error.kind == K::Auth || error.kind == K::RateLimited) {
    finish_into(std::move(error), "session failed", out);
    return;
  }
  out.emplace_back(event::Warning{"qwen: " + describe_error_info(e.error)});
}

void QwenNormalizer::speech_started(server::SpeechStarted& e, Out& out) {
  if (!e.item_id) return;
  Item& item = source_item(*e.item_id);
  // A missing or empty speaker keeps the one already known.
  if (e.speaker_id && !e.speaker_id->empty()) item.speaker = std::move(*e.speaker_id);
  item.speech_start = e.audio_start_ms;
  // The span is sent open, without an end, and sent again for the same item once speech stops: a
  // start at 1200 and a stop at 3400 give 1200 with no end, then 1200 to 3400.
  if (e.audio_start_ms) out.emplace_back(event::SpeechSpan{*e.audio_start_ms, *e.item_id, std::nullopt});
}

void QwenNormalizer::speech_stopped(const server::SpeechStopped& e, Out& out) {
  if (!e.item_id || !e.audio_end_ms) return;
  const Item& item = source_item(*e.item_id);
  if (item.speech_start) out.emplace_back(event::SpeechSpan{*item.speech_start, *e.item_id, e.audio_end_ms});
}

void QwenNormalizer::transcription_completed(server::TranscriptionCompleted& e, Out& out) {
  Item& item = source_item(e.item_id);
  // The completed transcript replaces the text gathered from deltas, so lost or revised deltas do
  // no harm.
  item.source = std::move(e.transcript);
  item.source_final = true;
  item.language = e.language ? parse_language_tag(*e.language) : std::nullopt;
  source_update(item, true, out);
  // The translation may have finished first; it left the item open to wait for this transcript.
  close_if_complete(item, out);
  // Items before it whose translation finished but whose transcript never did.
  const std::size_t position = index_of(item);
  // Closing only marks an item and removes nothing, so the indexes stay valid during the loop.
  for (std::size_t i = 0; i < position; ++i) {
    Item& earlier = items_[i];
    if (!earlier.closed && !earlier.source_final) close_if_complete(earlier, out);
  }
}

void QwenNormalizer::transcription_failed(const server::TranscriptionFailed& e, Out& out) {
  Item& item = source_item(e.item_id);
  // The source counts as settled even though it failed, otherwise the item would go on waiting for
  // a transcript after its translation is done. Text gathered so far is sent as final.
  item.source_final = true;
  const std::string why = e.error ? describe_error_info(*e.error) : "unknown";
  out.emplace_back(event::Warning{"qwen: transcription failed (" + why + ")"});
  source_update(item, true, out);
  close_if_complete(item, out);
}

// Attaches the assistant item as a piece in one of three ways: to a new item when no previous one
// is named, to the previous item while it is open, or to a continuation when that item is already
// closed.
void QwenNormalizer::link_assistant_item(const std::optional<std::string>& previous, const std::string& assistant,
                                         Out& out) {
  Item* target = nullptr;
  std::size_t sweep_end = 0;
  if (!previous) {
    sweep_end = items_.size();
    target = &push_item(assistant);
    target->source_final = true;
  } else {
    Item& p = source_item(*previous);
    sweep_end = index_of(p);
    target = &p;
    // Updates to a closed item are suppressed, so late translation needs a new id. If the previous
    // item is a1 and the counter rises to 3, the continuation is "a1#3"; it keeps the speaker and
    // expects no source.
    if (p.closed) {
      Item continuation;
      continuation.id = p.id + "#" + std::to_string(++continuation_counter_);
      continuation.speaker = p.speaker;
      continuation.source_final = true;
      items_.push_back(std::move(continuation));
      target = &items_.back();
    }
  }
  target->pieces.push_back(Piece{assistant, {}, false});
  translation_ids_[assistant] = target->id;
  // Finished transcripts before it that never got a translation.
  for (std::size_t i = 0; i < sweep_end; ++i) {
    Item& earlier = items_[i];
    // Such an item has no piece whose completion could close it, so this is where it ends. The
    // item being linked lies outside the swept range.
    if (!earlier.closed && earlier.source_final && earlier.pieces.empty()) close_item(earlier, out);
  }
}

void QwenNormalizer::translation_delta(const server::TranslationDelta& e, Out& out) {
  Item& item = translation_item(e.item_id);
  const auto piece = std::find_if(item.pieces.begin(), item.pieces.end(), [&](const Piece& p) { return p.id == e.item_id; });
  if (piece == item.pieces.end() || piece->done) return;
  piece->text += e.delta;
  translation_update(item, out);
}

// A missing text means that the piece just ends with what its deltas gathered, and an unknown id
// is then ignored. A given text replaces the gathered one and creates an item if need be. A piece
// that is already done stays as it is, so a done event followed by response.done counts once.
void QwenNormalizer::finish_translation_piece(const std::string& id, std::optional<std::string> text, Out& out) {
  Item* item = nullptr;
  if (const auto it = translation_ids_.find(id); it != translation_ids_.end()) item = find(it->second);
  if (item == nullptr) {
    if (!text) return;
    item = &translation_item(id);
  }
  const auto piece = std::find_if(item->pieces.begin(), item->pieces.end(), [&](const Piece& p) { return p.id == id; });
  if (piece == item->pieces.end() || piece->done) return;
  if (text) piece->text = std::move(*text);
  piece->done = true;
  translation_update(*item, out);
  // While the transcript is still due the item stays open; transcription_completed or
  // transcription_failed closes it later.
  if (item->source_final) close_if_complete(*item, out);
}

void QwenNormalizer::audio_delta(const server::AudioDelta& e, Out& out) {
  auto pcm = base64_decode(e.delta);
  if (!pcm) {
    out.emplace_back(event::Warning{"qwen: undecodable audio delta"});
    return;
  }
  // Audio is passed on without an id when its item is not linked; looking it up here does not
  // create an item.
  std::optional<std::string> id;
  if (e.item_id) {
    if (const auto it = translation_ids_.find(*e.item_id); it != translation_ids_.end()) id = it->second;
  }
  out.emplace_back(event::Audio{std::move(id), std::vector<std::uint8_t>(pcm->begin(), pcm->end())});
}

void QwenNormalizer::response_done(const server::ResponseDone& e, Out& out) {
  if (e.response.status && *e.response.status != "completed") {
    out.emplace_back(event::Warning{"qwen: translation response ended with status " + *e.response.status});
  }
  // The listed pieces are finished even after an unsuccessful status, so their items do not stay
  // open.
  for (const OutputItem& item : e.response.output) {
    if (item.id) finish_translation_piece(*item.id, std::nullopt, out);
  }
}

void QwenNormalizer::finish_into(std::optional<ProviderError> error, std::string_view reason, Out& out) {
  if (finished_) return;
  finished_ = true;
  // The order is fixed: open items end first, then the failure if there is one, and Closed comes
  // last.
  for (Item& item : items_) close_item(item, out);
  if (error) out.emplace_back(event::Failed{std::move(*error)});
  out.emplace_back(event::Closed{std::string(reason)});
}

// Keeps memory bounded in a long session. Over the item limit, the oldest item is closed even if
// incomplete. Closed items are then dropped from the front only, down to the kept number, so that
// late events for recent items still find them and are not taken for new ones.
void QwenNormalizer::prune(Out& out) {
  if (items_.size() > kItemLimit) close_item(items_.front(), out);
  while (items_.size() > kKeptItems && items_.front().closed) {
    // The id is moved out before the pop destroys its item. Entries are erased by value because
    // several assistant ids can lead to the same item.
    const std::string id = std::move(items_.front().id);
    items_.pop_front();
    std::erase_if(source_ids_, [&](const auto& entry) { return entry.second == id; });
    std::erase_if(translation_ids_, [&](const auto& entry) { return entry.second == id; });
  }
}

}  // namespace velm::providers::qwen
