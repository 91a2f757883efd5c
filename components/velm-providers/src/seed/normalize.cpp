/*
 * Folds the service's events into numbered items and reports each item's whole text whenever it
 * changes. dispatch routes an event by its code, and current_source_, current_translation_ and
 * current_voice_ remember which item the following pieces belong to. Translations are paired with
 * sources by order: a starting translation claims the oldest open source item nobody has claimed,
 * and with speech on it queues that item for the next voice. An item closes once both its sides
 * have ended, and closed items are pruned after dispatch. Both normalize and finish end the
 * session through finish_into, which acts once.
 */
#include "seed/normalize.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kit/text.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/text.h"

namespace velm::providers::seed {

namespace {

using K = ProviderErrorKind;
using velm::log::kv;

const auto& seed_log() {
  static const auto log = velm::log::logger("velm_providers::seed");
  return log;
}

// The first match in table order wins, so "quota exceeded for access key" is Auth, not
// RateLimited. Entries must be lower case because the message is lowered before the search.
constexpr std::array<std::pair<std::string_view, ProviderErrorKind>, 10> kKeywords{{
    {"unauthorized", K::Auth},
    {"permission", K::Auth},
    {"not granted", K::Auth},
    {"invalid token", K::Auth},
    {"access key", K::Auth},
    {"auth", K::Auth},
    {"quota", K::RateLimited},
    {"limit", K::RateLimited},
    {"too many", K::RateLimited},
    {"concurren", K::RateLimited},
}};

constexpr std::uint32_t kServerFaultBase = 55000000;
constexpr std::uint32_t kServerFaultSpan = 100000;

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts characters instead
    // of bytes.
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Characters the two texts share at their start.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  // The four-iterator form stops at the end of the shorter text. For "é" (c3 a9) against "è" (c3
  // a8) it stops after one shared byte, and the loop below steps back to 0.
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  std::size_t bytes = static_cast<std::size_t>(ia - a.begin());
  // A shared lead byte whose continuation differs is no shared character.
  while (bytes > 0 && bytes < a.size() && (static_cast<unsigned char>(a[bytes]) & 0xc0) == 0x80) --bytes;
  return char_count(a.substr(0, bytes));
}

// The service resends a growing text or sends the next piece of it: a piece
// that repeats at least half of what is stored replaces it.
void merge_piece(std::string& stored, std::string_view piece) {
  if (stored.empty()) {
    stored.assign(piece);
    return;
  }
  if (piece.empty()) return;
  const std::size_t common = common_prefix_chars(stored, piece);
  // Stored "Hello wor" and piece "Hello world" share 9 of 9 characters, so the piece replaces it.
  // Stored "Hello" and piece "Hey" share 2, and 4 < 5, so the piece is appended.
  if (common > 0 && 2 * common >= char_count(stored)) {
    stored.assign(piece);
  } else {
    stored.append(piece);
  }
}

}  // namespace

std::string seed_item_id(std::uint64_t number) { return fmt::format("seed-{}", number); }

// Listed codes decide first, then words in the message, then the numeric range. The text keeps
// status and message whichever of them decides.
ProviderError classify_seed_error(std::uint32_t status, std::string_view message) {
  std::string text = fmt::format("seed status {}: {}", status, message);
  switch (status) {
    case 11100:
    case 11500:
    case 45000001: return {K::Unsupported, std::move(text)};
    case 11301:
    case 11302:
    case 11303:
    case 55000031: return {K::RateLimited, std::move(text)};
    case 45000081: return {K::SessionEnded, std::move(text)};
    case 11200: return {K::Auth, std::move(text)};
    default: break;
  }
  const std::string lower = ascii_lower(message);
  for (const auto& [keyword, kind] : kKeywords) {
    if (str_contains(lower, keyword)) return {kind, std::move(text)};
  }
  // 55000000 to 55099999 count as Network, except 55000031, which the switch has already returned
  // as RateLimited, and messages that matched a keyword.
  const bool server_fault = status >= kServerFaultBase && status - kServerFaultBase < kServerFaultSpan;
  return {server_fault ? K::Network : K::Protocol, std::move(text)};
}

std::vector<ProviderEvent> SeedNormalizer::normalize(const TranslateResponse& response) {
  Out out;
  if (finished_) return out;
  dispatch(response, out);
  // Pruning waits until dispatch is done, since the handlers hold references into items_.
  prune();
  return out;
}

std::vector<ProviderEvent> SeedNormalizer::finish(std::optional<ProviderError> error, std::string_view reason) {
  Out out;
  finish_into(std::move(error), reason, out);
  return out;
}

void SeedNormalizer::dispatch(const TranslateResponse& r, Out& out) {
  switch (r.event) {
    case kSourceTextStart: {
      Item& item = new_item(r);
      item.source_started = true;
      current_source_ = item.number;
      return;
    }
    case kSourceTextDelta: {
      // A delta without a preceding start opens its own item here.
      Item& item = source_item(r);
      merge_piece(item.source, r.text);
      source_update(item, false, out);
      return;
    }
    case kSourceTextEnd: source_end(r, out); return;
    case kTargetTextStart: claim_for_translation(r); return;
    case kTargetTextDelta: {
      Item& item = translation_item(r);
      merge_piece(item.translation, r.text);
      translation_update(item, false, out);
      return;
    }
    case kTargetTextEnd: translation_end(r, out); return;
    case kVoiceStart:
      // Half a sample left from earlier speech would shift every sample of the new one.
      speech_.reset_carry();
      current_voice_.reset();
      // With nothing queued, current_voice_ stays empty and the speech goes out without an item
      // id.
      if (!voice_queue_.empty()) {
        current_voice_ = voice_queue_.front();
        voice_queue_.pop_front();
      }
      speech(r.data, out);
      return;
    case kVoiceEnd:
      // The last data is converted before the carry and the current voice are cleared, so it still
      // completes a split sample and keeps its item id.
      speech(r.data, out);
      speech_.reset_carry();
      current_voice_.reset();
      return;
    case kVoiceChunk: speech(r.data, out); return;
    case kSessionStarted:
    case kIgnoredEvent: return;
    case kSessionCanceled:
      finish_into(ProviderError{K::SessionEnded, "session canceled by the service"}, "session canceled", out);
      return;
    case kSessionComplete: finish_into(std::nullopt, "session finished", out); return;
    case kSessionFailed:
    case kConnectionFailed: {
      const ResponseMeta meta = r.response_meta.value_or(ResponseMeta{});
      finish_into(classify_seed_error(meta.status_code, meta.message), "session failed", out);
      return;
    }
    case kUsageReport:
      if (r.response_meta && r.response_meta->usage) {
        for (const UsageItem& item : r.response_meta->usage->items) {
          velm::log::debug(*seed_log(), "usage", kv("provider", "seed"), kv("unit", item.unit),
                           kv("quantity", item.quantity));
        }
      }
      return;
    default: break;
  }
  const ResponseMeta* meta = r.response_meta ? &*r.response_meta : nullptr;
  // An event with no case above does not end the session: a status other than 0 and kStatusOk
  // becomes a Warning, the rest is only logged.
  if (meta && meta->status_code != 0 && meta->status_code != kStatusOk) {
    out.emplace_back(event::Warning{fmt::format("seed: event {} status {}: {}", r.event, meta->status_code, meta->message)});
  } else {
    velm::log::debug(*seed_log(), "ignoring server event", kv("provider", "seed"), kv("event", r.event));
  }
}

SeedNormalizer::Item* SeedNormalizer::find(std::optional<std::uint64_t> number) {
  if (!number) return nullptr;
  // Searches from the newest item, where the current ones usually are. A number whose item was
  // pruned gives nullptr, and the callers then open or claim another item.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->number == *number) return &*it;
  }
  return nullptr;
}

SeedNormalizer::Item& SeedNormalizer::new_item(const TranslateResponse& r) {
  Item& item = items_.emplace_back();
  // Numbers start at 1 and are not reused, which keeps the ids stable after pruning.
  item.number = ++counter_;
  if (!r.speaker_id.empty()) item.speaker = r.speaker_id;
  return item;
}

SeedNormalizer::Item& SeedNormalizer::source_item(const TranslateResponse& r) {
  if (Item* current = find(current_source_)) return *current;
  Item& item = new_item(r);
  item.source_started = true;
  current_source_ = item.number;
  return item;
}

// With source items 1 and 2 both open, the first translation start claims 1 and the second claims
// 2, even if source 2 is still growing.
SeedNormalizer::Item& SeedNormalizer::claim_for_translation(const TranslateResponse& r) {
  auto open = std::find_if(items_.begin(), items_.end(), [](const Item& i) {
    return i.source_started && !i.translation_claimed && !i.closed;
  });
  Item* item = open != items_.end() ? &*open : nullptr;
  if (!item) {
    item = &new_item(r);
    // No source will be matched to this item, so its source side counts as ended; otherwise
    // translation_end could not close it.
    item->source_ended = true;
  }
  item->translation_claimed = true;
  current_translation_ = item->number;
  if (speak_) {
    voice_queue_.push_back(item->number);
    // Beyond 64 waiting items the oldest gives up its place, so the queue stays bounded when no
    // speech comes.
    if (voice_queue_.size() > kVoiceQueue) voice_queue_.pop_front();
  }
  return *item;
}

SeedNormalizer::Item& SeedNormalizer::translation_item(const TranslateResponse& r) {
  if (Item* current = find(current_translation_)) return *current;
  return claim_for_translation(r);
}

void SeedNormalizer::source_update(Item& item, bool is_final, Out& out) {
  // Empty text stays silent until the item has been reported once; after that an empty text is
  // sent too, as it changes what was shown.
  if (item.closed || (item.source.empty() && !item.emitted)) return;
  item.emitted = true;
  const std::optional<Language> language = item.language ? item.language : default_source_;
  out.emplace_back(event::SourceText{language, is_final, item.speaker, seed_item_id(item.number), item.source});
}

void SeedNormalizer::translation_update(Item& item, bool is_final, Out& out) {
  if (item.closed || (item.translation.empty() && !item.emitted)) return;
  item.emitted = true;
  out.emplace_back(event::TargetText{is_final, item.speaker, seed_item_id(item.number), item.translation});
}

void SeedNormalizer::close(Item& item, Out& out) {
  if (item.closed) return;
  item.closed = true;
  // An item that never produced an event gets no ItemDone, as no id was announced for it.
  if (item.emitted) out.emplace_back(event::ItemDone{seed_item_id(item.number)});
}

void SeedNormalizer::source_end(const TranslateResponse& r, Out& out) {
  Item& item = source_item(r);
  // The detected language wins; an absent or unparsable one falls back to the request's source
  // language.
  item.language = r.detected_language ? parse_language_tag(*r.detected_language) : std::nullopt;
  if (!item.language) item.language = default_source_;
  if (!r.text.empty()) item.source = r.text;
  item.source_ended = true;
  current_source_.reset();
  // A blank source closes its item at once, so claim_for_translation passes over it and the next
  // translation goes to the next sentence.
  if (!text::trim_unicode(item.source).empty()) {
    source_update(item, true, out);
    if (item.translation_ended) close(item, out);
  } else {
    close(item, out);
  }
}

void SeedNormalizer::translation_end(const TranslateResponse& r, Out& out) {
  Item& item = translation_item(r);
  if (!r.text.empty()) item.translation = r.text;
  item.translation_ended = true;
  current_translation_.reset();
  translation_update(item, true, out);
  // Whichever side ends last closes the item; if the source is still open, source_end does it.
  if (item.source_ended) close(item, out);
}

void SeedNormalizer::speech(std::string_view data, Out& out) {
  if (data.empty()) return;
  std::vector<std::uint8_t> pcm;
  speech_.convert(data, pcm);
  // A payload too short for one sample is carried over by the converter and gives no event yet.
  if (pcm.empty()) return;
  std::optional<std::string> item;
  if (current_voice_) item = seed_item_id(*current_voice_);
  out.emplace_back(event::Audio{std::move(item), std::move(pcm)});
}

void SeedNormalizer::finish_into(std::optional<ProviderError> error, std::string_view reason, Out& out) {
  if (finished_) return;
  finished_ = true;
  for (Item& item : items_) close(item, out);
  if (error) out.emplace_back(event::Failed{std::move(*error)});
  out.emplace_back(event::Closed{std::string(reason)});
}

// Removal works from the front, so an open item there holds back all closed ones behind it and
// items_ can grow past 64.
void SeedNormalizer::prune() {
  while (items_.size() > kKeptItems && items_.front().closed) items_.pop_front();
}

}  // namespace velm::providers::seed
