/*
 * Turns client records into JSON text for the Gemini Live socket and server text back into
 * records. Writing goes through nested object writers on one output string, except for audio
 * chunks, which are assembled from fixed text pieces around the base64 data. Reading parses the
 * whole text first, then walks it with one small reader per record type, each used as the field
 * reader of the record above it, so an error at any depth fails the whole message. A separate
 * helper turns the textual time left of a go-away notice into a duration.
 */
#include <boost/json/value.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "gemini/messages.h"
#include "kit/base64.h"

namespace velm::providers::gemini {

namespace {

using velm::json::ArrayWriter;
using velm::json::ObjectWriter;

// Must match the PCM handed to the chunk writer: nothing here resamples or checks it. It is pasted
// into JSON unescaped, so it may hold no quote or backslash.
constexpr std::string_view kChunkMimeType = "audio/pcm;rate=16000";

// The object is written even when the language list is empty, because the presence of the key is
// what carries the request; only the list inside is dropped.
void write_transcription_config(ObjectWriter& parent, std::string_view key, const AudioTranscriptionConfig& config) {
  ObjectWriter obj = parent.object(key);
  if (!config.language_codes.empty()) {
    ArrayWriter codes(obj.key("languageCodes"));
    for (const auto& code : config.language_codes) velm::json::append_string(codes.item(), code);
    codes.close();
  }
  obj.close();
}

// Parent and child writers append to the same string, so each child is closed before the next key
// of its parent is written. Moving a close further down would put later keys inside the wrong
// object.
void write_setup(ObjectWriter& root, const Setup& setup) {
  ObjectWriter obj = root.object("setup");
  obj.string("model", setup.model);
  {
    ObjectWriter generation = obj.object("generationConfig");
    ArrayWriter modalities(generation.key("responseModalities"));
    for (const auto& m : setup.generation_config.response_modalities) velm::json::append_string(modalities.item(), m);
    modalities.close();
    ObjectWriter translation = generation.object("translationConfig");
    translation.string("targetLanguageCode", setup.generation_config.translation_config.target_language_code);
    translation.boolean("echoTargetLanguage", setup.generation_config.translation_config.echo_target_language);
    translation.close();
    generation.close();
  }
  if (setup.input_audio_transcription) {
    write_transcription_config(obj, "inputAudioTranscription", *setup.input_audio_transcription);
  }
  if (setup.output_audio_transcription) {
    write_transcription_config(obj, "outputAudioTranscription", *setup.output_audio_transcription);
  }
  if (setup.session_resumption) {
    ObjectWriter resumption = obj.object("sessionResumption");
    // Without a handle the key still goes out with an empty object, which asks for a resumable
    // session without continuing an earlier one.
    if (setup.session_resumption->handle) resumption.string("handle", *setup.session_resumption->handle);
    resumption.close();
  }
  if (setup.context_window_compression) {
    ObjectWriter compression = obj.object("contextWindowCompression");
    // The sliding window has no settings here: opening and closing it at once yields an empty
    // object, whose presence is the request.
    compression.object("slidingWindow").close();
    compression.close();
  }
  obj.close();
}

void write_realtime_input(ObjectWriter& root, const RealtimeInput& input) {
  ObjectWriter obj = root.object("realtimeInput");
  if (input.audio) {
    ObjectWriter audio = obj.object("audio");
    // Unlike the other absent members, a missing MIME type is still written, as null.
    audio.optional_string("mimeType", input.audio->mime_type);
    audio.string("data", input.audio->data);
    audio.close();
  }
  // Tests whether the flag is present, not whether it is true: a present false is written as
  // false.
  if (input.audio_stream_end) obj.boolean("audioStreamEnd", *input.audio_stream_end);
  obj.close();
}

}  // namespace

// Clearing first keeps the string's capacity, so a caller that reuses one buffer avoids repeated
// allocation. The variant has two alternatives, so whatever is not a set-up must be realtime
// input, and std::get cannot throw on that path.
void gemini_message_json(const ClientMessage& message, std::string& out) {
  out.clear();
  ObjectWriter root(out);
  if (const auto* setup = std::get_if<Setup>(&message)) {
    write_setup(root, *setup);
  } else {
    write_realtime_input(root, std::get<RealtimeInput>(message));
  }
  root.close();
}

std::string gemini_message_json(const ClientMessage& message) {
  std::string out;
  gemini_message_json(message, out);
  return out;
}

// Produces the same shape as a realtime input with only audio set, without building a record or an
// intermediate base64 string. The three text pieces must therefore stay in step with the key names
// and order in write_realtime_input.
void gemini_audio_chunk_json(std::span<const std::uint8_t> pcm, std::string& out) {
  // Base64 needs no escaping, so the data goes straight into the text.
  static constexpr std::string_view kHead = R"({"realtimeInput":{"audio":{"mimeType":")";
  static constexpr std::string_view kMiddle = R"(","data":")";
  static constexpr std::string_view kTail = R"("}}})";
  out.clear();
  // Padded base64 takes four characters for every started group of three bytes: 640 bytes give
  // (640 + 2) / 3 = 214 groups, so 856 characters. With the fixed pieces added, the text fits in
  // one allocation.
  out.reserve(kHead.size() + kChunkMimeType.size() + kMiddle.size() + (pcm.size() + 2) / 3 * 4 + kTail.size());
  out += kHead;
  out += kChunkMimeType;
  out += kMiddle;
  base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()), out);
  out += kTail;
}

// ---------------------------------------------------------------- reading

namespace {

namespace vj = velm::json;
using boost::json::value;
using vj::field;
using vj::Presence;

template <class T>
using Result = vj::ReadResult<T>;

// Common ending of the record readers: a failed status discards the partly filled record and
// passes its error on. Callers hand the record over with std::move so that T deduces to the plain
// record type; an lvalue would make it a reference.
template <class T>
Result<T> done(const vj::ReadStatus& status, T&& record) {
  if (!status) return std::unexpected(status.error());
  return std::move(record);
}

// The presence flag of `setupComplete`: any value but null sets it.
Result<bool> read_present(const value& v) { return !v.is_null(); }

// The fields refer to members of the local record, which read_record fills in place; the record is
// moved out only afterwards. The data stays base64 text here and is not decoded or checked.
Result<Blob> read_blob(const value& v) {
  Blob b;
  auto ok = vj::read_record(v, "Blob", {field<vj::optional_of<vj::read_string>>("mimeType", b.mime_type, Presence::optional),
                                        field<vj::read_string>("data", b.data, Presence::defaulted)});
  return done(ok, std::move(b));
}

Result<Part> read_part(const value& v) {
  Part p;
  auto ok = vj::read_record(v, "Part", {field<vj::optional_of<read_blob>>("inlineData", p.inline_data, Presence::optional)});
  return done(ok, std::move(p));
}

// The first part that fails ends the loop and its error replaces the whole list, so a caller does
// not see a partial turn. An empty array gives an empty list.
Result<std::vector<Part>> read_parts(const value& v) {
  if (!v.is_array()) return std::unexpected(vj::invalid_type(v, "a sequence"));
  std::vector<Part> parts;
  parts.reserve(v.get_array().size());
  for (const value& item : v.get_array()) {
    auto part = read_part(item);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

Result<Content> read_content(const value& v) {
  Content c;
  auto ok = vj::read_record(v, "Content", {field<read_parts>("parts", c.parts, Presence::defaulted)});
  return done(ok, std::move(c));
}

Result<Transcription> read_transcription(const value& v) {
  Transcription t;
  auto ok = vj::read_record(
      v, "Transcription",
      {field<vj::read_string>("text", t.text, Presence::defaulted),
       field<vj::optional_of<vj::read_string>>("languageCode", t.language_code, Presence::optional)});
  return done(ok, std::move(t));
}

// The members are read independently of each other, so one message may carry audio parts, both
// transcriptions and turn flags together. Callers must look at each member instead of stopping at
// the first one found.
Result<ServerContent> read_server_content(const value& v) {
  ServerContent c;
  auto ok = vj::read_record(
      v, "ServerContent",
      {field<vj::optional_of<read_content>>("modelTurn", c.model_turn, Presence::optional),
       field<vj::read_bool>("turnComplete", c.turn_complete, Presence::defaulted),
       field<vj::read_bool>("generationComplete", c.generation_complete, Presence::defaulted),
       field<vj::read_bool>("interrupted", c.interrupted, Presence::defaulted),
       field<vj::optional_of<read_transcription>>("inputTranscription", c.input_transcription, Presence::optional),
       field<vj::optional_of<read_transcription>>("outputTranscription", c.output_transcription,
                                                  Presence::optional)});
  return done(ok, std::move(c));
}

Result<GoAway> read_go_away(const value& v) {
  GoAway g;
  auto ok = vj::read_record(v, "GoAway",
                            {field<vj::optional_of<vj::read_string>>("timeLeft", g.time_left, Presence::optional)});
  return done(ok, std::move(g));
}

Result<SessionResumptionUpdate> read_resumption_update(const value& v) {
  SessionResumptionUpdate u;
  auto ok = vj::read_record(
      v, "SessionResumptionUpdate",
      {field<vj::optional_of<vj::read_string>>("newHandle", u.new_handle, Presence::optional),
       field<vj::read_bool>("resumable", u.resumable, Presence::defaulted)});
  return done(ok, std::move(u));
}

}  // namespace

// Fails in two stages, first on the JSON syntax and then on the record's shape; both reduce to a
// plain message text, so the caller cannot tell them apart. An object with none of the known keys
// succeeds and leaves every member at its default.
std::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
  auto parsed = vj::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  ServerMessage m;
  auto ok = vj::read_record(
      *parsed, "ServerMessage",
      {field<read_present>("setupComplete", m.setup_complete, Presence::defaulted),
       field<vj::optional_of<read_server_content>>("serverContent", m.server_content, Presence::optional),
       field<vj::optional_of<read_go_away>>("goAway", m.go_away, Presence::optional),
       field<vj::optional_of<read_resumption_update>>("sessionResumptionUpdate", m.session_resumption_update,
                                                      Presence::optional)});
  if (!ok) return std::unexpected(std::move(ok.error().message));
  return m;
}

// Example: " 1.5s " is trimmed, loses its unit, is read as 1.5 and becomes 1,500,000,000 ns.
std::optional<std::chrono::nanoseconds> parse_time_left(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // A lone "s" is too short to hold a number. Only the last character is checked as the unit, so
  // "5ms" gets past this line and is refused below for its "m".
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  // The copy gives strtod the terminating zero it needs, which a string view does not promise.
  const std::string number(text.substr(0, text.size() - 1));
  // strtod also takes hexadecimal, "inf" and "nan": only a plain decimal
  // number is a duration.
  for (char c : number) {
    // A space is refused too, so "30 s" is unreadable although white space around the whole text
    // is allowed.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const double seconds = std::strtod(number.c_str(), &end);
  // The end check catches text made of permitted characters that is not one number: for "1-2"
  // strtod stops after the 1.
  if (end != number.c_str() + number.size() || errno == ERANGE || !std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  // The limit converts to double as 2^63, one above the largest count, so the comparison must
  // include equality to keep the cast below in range. 9223372036 seconds still fit; 9223372037 do
  // not.
  const double nanos = std::round(seconds * 1e9);
  // Beyond the range of the duration type: treated as unreadable.
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace velm::providers::gemini
