// What travels to the backend for a meeting: the header, the segment
// batches, the summary request and poll, and the readers of the replies.
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "log.h"
#include "meeting_upload.h"
#include "requests.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/text.h"

namespace velm::account {

namespace {

// This limit and the next two count characters, not bytes, so the JSON text itself can be longer.
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kSpeakerNameChars = 120;
constexpr std::size_t kSegmentTextChars = 4000;
constexpr std::size_t kAppKeyChars = 32;
constexpr std::size_t kZoneNameBytes = 64;
// The first instant format_utc_timestamp refuses, because its pattern has room for four year
// digits.
constexpr std::uint64_t kYear10000UnixMs = 253402300800000;

// Compares ranges directly so that the result does not depend on the locale, as isalnum would.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Encodes one path segment. A slash is encoded too, so an id cannot add path steps: "a/b" becomes
// "a%2Fb".
std::string percent_encode_segment(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
      continue;
    }
    // char may be signed; without this cast a byte above 0x7F could shift to a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  // "." and ".." are path steps, not names: encoded, they stay names.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// Keeps the summary as the JSON value it arrived as, without checking its shape.
json::ReadResult<boost::json::value> read_any_value(const boost::json::value& v) { return v; }

// Works on a parsed value so that it serves both a whole summary reply and the one nested in a
// header reply.
json::ReadResult<SummaryReply> read_summary_reply_value(const boost::json::value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct SummaryReply"));
  SummaryReply reply;
  using json::field;
  using json::Presence;
  auto read = json::read_record(
      v, "SummaryReply",
      {
          field<json::read_string>("state", reply.state),
          field<json::optional_of<json::read_string>>("error", reply.error, Presence::optional),
          field<json::optional_of<read_any_value>>("summary", reply.summary, Presence::optional),
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return reply;
}

// At most `n` characters. A text of no more bytes than that is whole, and
// nearly every line's text is, so its characters go uncounted.
std::string_view capped(std::string_view text, std::size_t n) {
  return text.size() <= n ? text : text::first_chars(text, n);
}

std::string_view language_or_empty(const std::optional<Language>& language) {
  return language ? language_code(*language) : std::string_view();
}

// Takes its arguments by value because the coroutine outlives the caller's expression: the frame
// owns the strings, and the shared pointer keeps the account alive while the request is suspended.
runtime::Async<std::expected<SummaryReply, BackendError>> summary_exchange(std::shared_ptr<Account> account,
                                                                          std::string method, std::string path,
                                                                          std::optional<std::string> body) {
  auto sent = co_await send_authorized(*account, std::move(method), std::move(path), std::move(body));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return decode_reply(*sent, &read_summary_reply);
}

}  // namespace

store::SummaryUpdate summary_update_from_reply(SummaryReply reply) {
  return store::SummaryUpdate{std::move(reply.state), std::move(reply.error), std::move(reply.summary)};
}

std::string meeting_path(std::string_view meeting_id) {
  return "/api/v1/app/meetings/" + percent_encode_segment(meeting_id);
}

std::string summary_path(std::string_view meeting_id) { return meeting_path(meeting_id) + "/summary"; }

runtime::Async<std::expected<SummaryReply, BackendError>> post_summary_reply(std::shared_ptr<Account> account,
                                                                             std::string path) {
  // The POST carries an empty JSON object, whereas the GET below has no body at all.
  return summary_exchange(std::move(account), "POST", std::move(path), std::string("{}"));
}

runtime::Async<std::expected<SummaryReply, BackendError>> get_summary_reply(std::shared_ptr<Account> account,
                                                                            std::string path) {
  return summary_exchange(std::move(account), "GET", std::move(path), std::nullopt);
}

// The payload is the id as a JSON string, not the bare id. A failure to emit is only logged, as
// the stored change stands either way.
void emit_meeting_updated(const Account& account, std::string_view meeting_id) {
  std::string payload;
  json::append_string(payload, meeting_id);
  auto sent = account.config().shell->emit_meeting_updated(payload);
  if (!sent) velm::log::warn(sync_log(), "emit meeting updated", velm::log::kv("error", sent.error()));
}

json::ReadResult<SummaryReply> read_summary_reply(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_summary_reply_value(*value);
}

// Keeps only the state of the nested summary: {"summary":{"state":"ready"}} gives "ready", while
// {} gives an empty optional, which is success and not an error.
json::ReadResult<std::optional<std::string>> read_header_reply(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct HeaderReply"));
  std::optional<SummaryReply> summary;
  auto read = json::read_record(*value, "HeaderReply",
                                {json::field<json::optional_of<read_summary_reply_value>>("summary", summary,
                                                                                          json::Presence::optional)});
  if (!read) return std::unexpected(std::move(read.error()));
  if (!summary) return std::optional<std::string>();
  return std::optional<std::string>(std::move(summary->state));
}

// Checks only that the body parses as JSON; its content is ignored. It serves replies where
// acceptance is all that matters.
json::ReadResult<bool> read_any_json(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return true;
}

std::string meeting_app_key(std::string_view name) {
  std::string key;
  // Lowercasing comes before the filter, so capitals survive as small letters: "My App 2" becomes
  // "myapp2". A name with no ASCII letter or digit after lowercasing gives an empty key.
  for (char c : text::lower_unicode(name)) {
    // Tested before appending, so a key can reach the limit but not pass it.
    if (key.size() == kAppKeyChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

// Milliseconds appear only when they are not zero: 0 gives "1970-01-01T00:00:00Z" and 1500 gives
// "1970-01-01T00:00:01.5Z". A time from the year 10000 on gives an empty string.
std::string format_utc_timestamp(std::uint64_t unix_ms) {
  if (unix_ms >= kYear10000UnixMs) return {};
  using namespace std::chrono;
  // Splits the time into whole days, which give the calendar date, and the milliseconds left over,
  // which give the clock time.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unix_ms)));
  const year_month_day date(day);
  const auto in_day = static_cast<std::uint64_t>((sys_time<milliseconds>(milliseconds(unix_ms)) - day).count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60);
  // The test for zero also guarantees a digit that stops the loop below: 50 is written ".050" and
  // trimmed to ".05".
  if (const std::uint64_t ms = unix_ms % 1000; ms != 0) {
    std::string fraction = fmt::format(".{:03}", ms);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

// Takes the zone name from the link's target without following it:
// "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". A path that is not a symbolic link
// makes read_symlink fail, which gives none.
std::optional<std::string> local_time_zone_name(const std::filesystem::path& link) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  const std::string text = velm::text::utf8_lossy(target.native());
  const std::size_t at = text.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/".
  std::string name = text.substr(at + 9);
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '/' || c == '_';
  };
  // A dot is not allowed, so a name with ".." in it is refused; so is one where utf8_lossy had to
  // put a replacement character.
  if (name.empty() || name.size() > kZoneNameBytes || !std::all_of(name.begin(), name.end(), allowed)) {
    return std::nullopt;
  }
  return name;
}

// Writes one entry per speaker key, in order of first appearance. The first segment with a key
// decides the name and role; later ones are skipped.
void write_header_speakers(std::string& out, const std::vector<store::Segment>& segments) {
  json::ArrayWriter speakers(out);
  std::set<std::string, std::less<>> seen;
  for (const store::Segment& segment : segments) {
    // segments_batch_json writes this same key as each segment's "speaker". Both must keep using
    // the one function, or segments would no longer match the header's list.
    std::string key = store::segment_speaker_key(segment);
    if (!seen.insert(key).second) continue;
    const bool mine = segment.stream == StreamSide::me;
    std::string_view label =
        segment.speaker && segment.speaker->label ? std::string_view(*segment.speaker->label) : std::string_view();
    json::ObjectWriter speaker = speakers.object();
    speaker.string("key", key);
    speaker.string("name", text::first_chars(label, kSpeakerNameChars));
    speaker.string("role", mine ? "me" : "them");
    speaker.close();
  }
  speakers.close();
}

// The end is written only when the caller asks for the final header and the meeting has ended.
// Otherwise durationMs is 0 and endedAt null, even if the item already has values for them.
std::string meeting_header_json(const SyncQueueItem& item, const std::vector<store::Segment>& segments, bool final,
                                const std::optional<std::string>& time_zone) {
  const store::PendingMeeting& m = item.meeting;
  const bool ended = final && m.ended_at.has_value();
  // Negative values become 0. A plain cast would turn -5 into a huge number, and the timestamp
  // made from it would be empty.
  auto unsigned_of = [](std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); };
  std::string out;
  json::ObjectWriter header(out);
  header.string("app", meeting_app_key(m.app_name));
  header.u64("durationMs", ended ? unsigned_of(m.duration_ms) : 0);
  if (ended) {
    header.string("endedAt", format_utc_timestamp(unsigned_of(*m.ended_at)));
  } else {
    header.null("endedAt");
  }
  header.string("meetingLanguage", language_code(item.languages.theirs));
  header.string("myLanguage", language_code(item.languages.mine));
  // The array is written straight into the header's text, so it must be closed before the next
  // header field; write_header_speakers does that before it returns.
  write_header_speakers(header.key("speakers"), segments);
  header.string("startedAt", format_utc_timestamp(unsigned_of(m.started_at)));
  header.optional_string("timeZone", time_zone);
  header.string("title", text::first_chars(m.title, kTitleChars));
  header.close();
  return out;
}

std::string segments_batch_json(std::span<const store::PendingSegment> rows) {
  std::string out;
  json::ObjectWriter batch(out);
  json::ArrayWriter items(batch.key("segments"));
  for (const store::PendingSegment& row : rows) {
    const store::Segment& s = row.segment;
    // An end that is absent or before the start is replaced by the start, so endMs is never below
    // startMs: a start of 5000 with an end of 4000 sends 5000 for both.
    const std::uint64_t end_ms = s.end_ms && *s.end_ms >= s.start_ms ? *s.end_ms : s.start_ms;
    // A polished translation wins whenever it is present, even if it is empty.
    const std::string& translation = s.polished_target ? *s.polished_target : s.target_text;
    json::ObjectWriter item = items.object();
    item.u64("endMs", end_ms);
    item.string("original", capped(s.source_text, kSegmentTextChars));
    item.i64("seq", row.seq);
    item.string("sourceLang", language_or_empty(s.source_lang));
    item.string("speaker", store::segment_speaker_key(s));
    item.u64("startMs", s.start_ms);
    item.string("targetLang", language_code(s.target_lang));
    item.string("translation", capped(translation, kSegmentTextChars));
    // seq and ver are the same pair that acks_of collects to settle the row once it has been sent.
    item.i64("ver", row.ver);
    item.close();
  }
  // Inner before outer: both writers append to the same string, so the order of closing is the
  // order of the brackets.
  items.close();
  batch.close();
  return out;
}

}  // namespace velm::account
