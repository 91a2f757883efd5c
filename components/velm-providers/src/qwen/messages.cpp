/*
 * Converts between the typed Qwen events and their JSON text. Outgoing events are written straight
 * into a string by nested writers, without building a JSON tree first. Incoming text is parsed
 * strictly, its "type" member picks a variant alternative, and a table of field readers fills that
 * record. A failed read travels up as an error value and becomes a Protocol error at
 * parse_server_event, while a type the reader does not know is no failure and yields Other.
 */
#include "qwen/messages.h"

#include <boost/json/value.hpp>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm::providers::qwen {

namespace {

using velm::json::ArrayWriter;
using velm::json::ObjectWriter;

// Nested writers add to the same text, so each one is closed before the writer that opened it;
// otherwise the closing braces would land in the wrong place.
void write_audio(ObjectWriter& session, const AudioInput& input) {
  ObjectWriter audio = session.object("audio");
  ObjectWriter in = audio.object("input");
  // Only the format may be left out; turn detection is written whenever there is an audio input at
  // all.
  if (input.format) {
    ObjectWriter format = in.object("format");
    format.string("type", input.format->type);
    format.u64("sample_rate", input.format->sample_rate);
    format.close();
  }
  ObjectWriter turn = in.object("turn_detection");
  turn.string("type", input.turn_detection.type);
  turn.f32("threshold", input.turn_detection.threshold);
  turn.close();
  in.close();
  audio.close();
}

void write_translation(ObjectWriter& session, const Translation& translation) {
  ObjectWriter obj = session.object("translation");
  obj.string("language", translation.language);
  // With no phrases the whole corpus object is left out, not sent empty. The phrases come from a
  // std::map, so they are written in sorted term order and equal configurations give equal text.
  if (!translation.phrases.empty()) {
    ObjectWriter corpus = obj.object("corpus");
    ObjectWriter phrases = corpus.object("phrases");
    for (const auto& [term, target] : translation.phrases) phrases.string(term, target);
    phrases.close();
    corpus.close();
  }
  obj.close();
}

// Writes only the members that are set, so an update can carry a single change. A configuration
// with nothing set still gives a session object, with no members in it.
void write_session(ObjectWriter& root, const SessionConfig& config) {
  ObjectWriter session = root.object("session");
  if (config.output_modalities) {
    ArrayWriter modalities(session.key("output_modalities"));
    for (const auto& m : *config.output_modalities) velm::json::append_string(modalities.item(), m);
    modalities.close();
  }
  if (config.audio_input) write_audio(session, *config.audio_input);
  if (config.voice) session.string("voice", *config.voice);
  if (config.enable_voice_clone) session.boolean("enable_voice_clone", *config.enable_voice_clone);
  if (config.voice_clone_options) {
    ObjectWriter options = session.object("voice_clone_options");
    options.string("frequency", config.voice_clone_options->frequency);
    options.close();
  }
  if (config.translation) write_translation(session, *config.translation);
  session.close();
}

}  // namespace

// The content is replaced but a std::string normally keeps its capacity on clear, so a caller that
// sends many audio events can reuse one buffer instead of allocating for each.
void qwen_event_json(const ClientEvent& event, std::string& out) {
  out.clear();
  ObjectWriter obj(out);
  if (const auto* update = std::get_if<SessionUpdate>(&event)) {
    obj.string("type", "session.update");
    write_session(obj, update->session);
  } else if (const auto* append = std::get_if<InputAudioBufferAppend>(&event)) {
    obj.string("type", "input_audio_buffer.append");
    obj.string("audio", append->audio);
  } else {
    // The variant has three alternatives, so what remains here is SessionFinish, which has no
    // payload.
    obj.string("type", "session.finish");
  }
  obj.close();
}

std::string qwen_event_json(const ClientEvent& event) {
  std::string out;
  qwen_event_json(event, out);
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

namespace vj = velm::json;
using boost::json::value;
using vj::field;
using vj::Presence;

template <class T>
using Result = vj::ReadResult<T>;

// Readers for members held in a std::optional; they wrap the plain readers, which are used
// directly where the record holds a bare value.
constexpr auto kString = vj::optional_of<vj::read_string>;
constexpr auto kU64 = vj::optional_of<vj::read_u64>;

// Joins the outcome of read_record with the record it filled. Callers run read_record as its own
// statement first, because the fields write into the record by reference; moving the record within
// the same call could take it away before it is filled.
template <class T>
Result<T> done(vj::ReadStatus status, T record) {
  if (!status) return std::unexpected(std::move(status.error()));
  return record;
}

Result<SessionInfo> read_session_info(const value& v) {
  SessionInfo s;
  auto ok = vj::read_record(v, "SessionInfo", {field<kString>("id", s.id, Presence::optional),
                                               field<kString>("model", s.model, Presence::optional)});
  return done(std::move(ok), std::move(s));
}

Result<ErrorInfo> read_error_info(const value& v) {
  ErrorInfo e;
  auto ok = vj::read_record(v, "ErrorInfo",
                            {field<kString>("type", e.type, Presence::optional),
                             field<kString>("code", e.code, Presence::optional),
                             field<kString>("message", e.message, Presence::optional),
                             field<kString>("param", e.param, Presence::optional)});
  return done(std::move(ok), std::move(e));
}

// Unlike the id of a session or response, this one is not marked optional: the normalizer needs it
// to tie a translation to its item.
Result<ItemInfo> read_item_info(const value& v) {
  ItemInfo i;
  auto ok = vj::read_record(v, "ItemInfo", {field<vj::read_string>("id", i.id),
                                            field<kString>("role", i.role, Presence::optional)});
  return done(std::move(ok), std::move(i));
}

Result<OutputItem> read_output_item(const value& v) {
  OutputItem o;
  auto ok = vj::read_record(v, "OutputItem", {field<kString>("id", o.id, Presence::optional)});
  return done(std::move(ok), std::move(o));
}

// Keeps the order of the array and stops at the first element that cannot be read, which fails the
// whole list and with it the event around it. An empty array gives an empty list.
Result<std::vector<OutputItem>> read_output(const value& v) {
  if (!v.is_array()) return std::unexpected(vj::invalid_type(v, "a sequence"));
  std::vector<OutputItem> items;
  for (const value& item : v.get_array()) {
    auto read = read_output_item(item);
    if (!read) return std::unexpected(std::move(read.error()));
    items.push_back(std::move(*read));
  }
  return items;
}

// The output list is marked as defaulted, not optional, since the record holds a plain vector: a
// response without one leaves it empty, and the normalizer then has no pieces to finish.
Result<ResponseInfo> read_response_info(const value& v) {
  ResponseInfo r;
  auto ok = vj::read_record(v, "ResponseInfo",
                            {field<kString>("id", r.id, Presence::optional),
                             field<kString>("status", r.status, Presence::optional),
                             field<read_output>("output", r.output, Presence::defaulted)});
  return done(std::move(ok), std::move(r));
}

// Any JSON value: a string as it is, a number as decimal text.
Result<std::optional<std::string>> read_speaker(const value& v) {
  if (v.is_string()) return std::optional<std::string>(std::string(v.get_string()));
  // Boost.JSON keeps signed, unsigned and floating-point numbers as separate kinds, and its parser
  // uses the unsigned one for integers too large for int64. All three are tested so that a speaker
  // sent as 3 becomes "3" and a very large id keeps its digits.
  if (v.is_int64()) return std::optional<std::string>(std::to_string(v.get_int64()));
  if (v.is_uint64()) return std::optional<std::string>(std::to_string(v.get_uint64()));
  if (v.is_double()) {
    std::string text;
    vj::append_f64(text, v.get_double());
    return std::optional<std::string>(std::move(text));
  }
  // Null, booleans, arrays and objects mean no speaker here; they do not fail the event, because
  // the speech timing beside them is still useful.
  return std::optional<std::string>();
}

// Maps the type name to a record and reads its members from the same object. The caller has
// already checked that v is an object with a string type. Each branch returns, so the order of the
// tests has no effect on the result.
Result<ServerEvent> read_event(const value& v, std::string_view type) {
  using namespace server;
  if (type == "session.created" || type == "session.updated") {
    SessionInfo s;
    auto ok = vj::read_record(v, "SessionEvent", {field<read_session_info>("session", s)});
    // Both names carry the same payload, so one read serves both and only the alternative differs.
    if (type == "session.created") return done<ServerEvent>(std::move(ok), SessionCreated{std::move(s)});
    return done<ServerEvent>(std::move(ok), SessionUpdated{std::move(s)});
  }
  // No members are read, so whatever else the object holds cannot make this event fail.
  if (type == "session.finished") return ServerEvent(SessionFinished{});
  if (type == "error") {
    Error e;
    auto ok = vj::read_record(v, "Error", {field<read_error_info>("error", e.error)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "input_audio_buffer.speech_started") {
    SpeechStarted e;
    auto ok = vj::read_record(v, "SpeechStarted",
                              {field<kString>("item_id", e.item_id, Presence::optional),
                               field<read_speaker>("speaker_id", e.speaker_id, Presence::optional),
                               field<kU64>("audio_start_ms", e.audio_start_ms, Presence::optional)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "input_audio_buffer.speech_stopped") {
    SpeechStopped e;
    auto ok = vj::read_record(v, "SpeechStopped", {field<kString>("item_id", e.item_id, Presence::optional),
                                                   field<kU64>("audio_end_ms", e.audio_end_ms, Presence::optional)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "conversation.item.input_audio_transcription.delta") {
    TranscriptionDelta e;
    auto ok = vj::read_record(v, "TranscriptionDelta", {field<vj::read_string>("item_id", e.item_id),
                                                        field<vj::read_string>("delta", e.delta)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "conversation.item.input_audio_transcription.completed") {
    TranscriptionCompleted e;
    auto ok = vj::read_record(v, "TranscriptionCompleted",
                              {field<vj::read_string>("item_id", e.item_id),
                               field<vj::read_string>("transcript", e.transcript),
                               field<kString>("language", e.language, Presence::optional)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "conversation.item.input_audio_transcription.failed") {
    TranscriptionFailed e;
    // The error details may be missing; the failure itself must still reach the normalizer, which
    // needs the item id to settle that item.
    auto ok = vj::read_record(v, "TranscriptionFailed",
                              {field<vj::read_string>("item_id", e.item_id),
                               field<vj::optional_of<read_error_info>>("error", e.error, Presence::optional)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "conversation.item.created") {
    ItemCreated e;
    // An absent previous_item_id is meaningful: the normalizer then gives the assistant item an
    // entry of its own instead of attaching it to a spoken one.
    auto ok = vj::read_record(v, "ItemCreated",
                              {field<kString>("previous_item_id", e.previous_item_id, Presence::optional),
                               field<read_item_info>("item", e.item)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  // Translated text arrives under either name, depending on whether it accompanies speech, and is
  // handled alike from here on. The matching done events stay apart because their final text sits
  // in different members, "transcript" and "text".
  if (type == "response.audio_transcript.delta" || type == "response.text.delta") {
    TranslationDelta e;
    auto ok = vj::read_record(v, "TranslationDelta", {field<vj::read_string>("item_id", e.item_id),
                                                      field<vj::read_string>("delta", e.delta)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "response.audio_transcript.done") {
    AudioTranscriptDone e;
    auto ok = vj::read_record(v, "AudioTranscriptDone", {field<vj::read_string>("item_id", e.item_id),
                                                         field<vj::read_string>("transcript", e.transcript)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "response.text.done") {
    TextDone e;
    auto ok = vj::read_record(v, "TextDone", {field<vj::read_string>("item_id", e.item_id),
                                              field<vj::read_string>("text", e.text)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "response.audio.delta") {
    AudioDelta e;
    // Audio can be played without knowing its item, so only the delta is needed.
    auto ok = vj::read_record(v, "AudioDelta", {field<kString>("item_id", e.item_id, Presence::optional),
                                                field<vj::read_string>("delta", e.delta)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  if (type == "response.done") {
    ResponseDone e;
    auto ok = vj::read_record(v, "ResponseDone", {field<read_response_info>("response", e.response)});
    return done<ServerEvent>(std::move(ok), std::move(e));
  }
  // An unknown type is accepted and carries nothing, so a server that adds new events does not
  // break the session.
  return ServerEvent(Other{});
}

// Checks the shape step by step, so the error tells a text that is not JSON from one that is not
// an object, lacks a type or has a type that is not a string. The type is passed on as a view into
// the parsed value, which stays alive until read_event returns.
Result<ServerEvent> read_server_event(std::string_view text) {
  auto parsed = vj::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const value& v = *parsed;
  if (!v.is_object()) return std::unexpected(vj::invalid_type(v, "an object with a string member `type`"));
  const value* type = v.get_object().if_contains("type");
  if (type == nullptr) return std::unexpected(vj::missing_field("type"));
  if (!type->is_string()) return std::unexpected(vj::invalid_type(*type, "a string"));
  return read_event(v, type->get_string());
}

// The type a failed text names, read leniently; "unknown" when none.
std::string type_name(std::string_view text) {
  // Runs only after a failed read and parses the text again, since the first attempt leaves only
  // an error behind. The looser parser can still find a type in text that the strict one refused.
  auto parsed = vj::parse(text);
  if (!parsed || !parsed->is_object()) return "unknown";
  const value* type = parsed->get_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return "unknown";
  return std::string(type->get_string());
}

}  // namespace

// A text of {"type":"response.done"} has a known type but no response member, so the message
// begins "unparseable response.done event: " and ends with the reader's reason. A text that is not
// JSON at all is reported as an "unknown" event.
std::expected<ServerEvent, ProviderError> parse_server_event(std::string_view text) {
  auto event = read_server_event(text);
  if (event) return std::move(*event);
  return std::unexpected(ProviderError{ProviderErrorKind::Protocol,
                                       "unparseable " + type_name(text) + " event: " + event.error().message});
}

}  // namespace velm::providers::qwen
