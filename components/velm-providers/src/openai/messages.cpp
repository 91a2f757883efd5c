/*
 * Turns client events into JSON text, and received JSON text into one alternative of ServerEvent.
 * Writing nests ObjectWriter values, and each child object is closed before its parent is used
 * again. Reading parses the text, picks the event by its `type` member and lets small record
 * readers fill local structs, which are handed on only when the read succeeded. A `type` that is
 * not listed becomes Unknown, which is a success, while a listed one with a bad member becomes a
 * DecodeError.
 */
#include <boost/json/value.hpp>

#include <array>
#include <fmt/format.h>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "openai/messages.h"

namespace velm::providers::openai {

namespace {

using velm::json::ObjectWriter;

// Adds an `audio` member to a session object that the caller has open and closes later. An absent
// optional writes nothing, but a present one writes its object even when that is empty: with only
// an output language of "fr" the result is "audio":{"output":{"language":"fr"}}.
void write_session_audio(ObjectWriter& parent, const SessionAudio& audio) {
  ObjectWriter obj = parent.object("audio");
  if (audio.input) {
    ObjectWriter input = obj.object("input");
    if (audio.input->transcription) {
      ObjectWriter transcription = input.object("transcription");
      transcription.string("model", audio.input->transcription->model);
      // Closed here, innermost first, because `input` may get another member next and that must
      // come after this object's closing brace.
      transcription.close();
    }
    if (audio.input->noise_reduction) {
      ObjectWriter noise = input.object("noise_reduction");
      // Whatever is not near_field is written as far_field, so a third enumerator needs its own
      // case here and in kNoiseTypes.
      noise.string("type", audio.input->noise_reduction->type == NoiseReductionType::near_field ? "near_field"
                                                                                               : "far_field");
      noise.close();
    }
    input.close();
  }
  if (audio.output) {
    ObjectWriter output = obj.object("output");
    if (audio.output->language) output.string("language", *audio.output->language);
    output.close();
  }
  obj.close();
}

}  // namespace

// The last branch takes whatever is neither SessionUpdate nor AudioAppend, which today is
// SessionClose alone. A new ClientEvent alternative needs a branch before it, or it would go out
// as session.close.
void openai_event_json(const ClientEvent& event, std::string& out) {
  out.clear();
  ObjectWriter obj(out);
  if (const auto* update = std::get_if<SessionUpdate>(&event)) {
    obj.string("type", "session.update");
    ObjectWriter session = obj.object("session");
    write_session_audio(session, update->session.audio);
    session.close();
  } else if (const auto* append = std::get_if<AudioAppend>(&event)) {
    obj.string("type", "session.input_audio_buffer.append");
    obj.string("audio", append->audio);
  } else {
    obj.string("type", "session.close");
  }
  obj.close();
}

// For single events such as session.update and session.close; audio chunks use the other overload,
// with a string reserved to size.
std::string openai_event_json(const ClientEvent& event) {
  std::string out;
  openai_event_json(event, out);
  return out;
}

// ---------------------------------------------------------------- decoding

namespace {

namespace vj = velm::json;
using vj::field;
using vj::Presence;
using boost::json::value;

template <class T>
using Result = vj::ReadResult<T>;

// Must stay in the order of the NoiseReductionType enumerators: read_enum gets only the names, so
// the position is what ties a name to its value.
constexpr std::array<std::string_view, 2> kNoiseTypes{"near_field", "far_field"};

// The pattern of the record readers here: each field is bound to a member of a local struct, and
// the struct is returned only after the status was checked, so a failed read never hands out a
// half-filled record.
Result<Transcription> read_transcription(const value& v) {
  Transcription t;
  auto ok = vj::read_record(v, "Transcription", {field<vj::read_string>("model", t.model)});
  if (!ok) return std::unexpected(ok.error());
  return t;
}

Result<NoiseReductionType> read_noise_type(const value& v) {
  // Checked first so that a number or null is reported as not being a noise reduction type;
  // read_enum then sees only strings.
  if (!v.is_string()) return std::unexpected(vj::invalid_type(v, "a noise reduction type"));
  return vj::read_enum<NoiseReductionType>(v, kNoiseTypes);
}

Result<NoiseReduction> read_noise_reduction(const value& v) {
  NoiseReduction n;
  auto ok = vj::read_record(v, "NoiseReduction", {field<read_noise_type>("type", n.type)});
  if (!ok) return std::unexpected(ok.error());
  return n;
}

// An error from a nested reader fails the enclosing record too. A noise reduction `type` of 5 is
// refused in read_noise_type, and the refusal travels up through the session readers until the
// whole server event is refused.
Result<AudioInput> read_audio_input(const value& v) {
  AudioInput a;
  auto ok = vj::read_record(
      v, "AudioInput",
      {field<vj::optional_of<read_transcription>>("transcription", a.transcription, Presence::optional),
       field<vj::optional_of<read_noise_reduction>>("noise_reduction", a.noise_reduction, Presence::optional)});
  if (!ok) return std::unexpected(ok.error());
  return a;
}

Result<AudioOutput> read_audio_output(const value& v) {
  AudioOutput a;
  auto ok = vj::read_record(
      v, "AudioOutput", {field<vj::optional_of<vj::read_string>>("language", a.language, Presence::optional)});
  if (!ok) return std::unexpected(ok.error());
  return a;
}

Result<SessionAudio> read_session_audio(const value& v) {
  SessionAudio a;
  auto ok = vj::read_record(v, "SessionAudio",
                            {field<vj::optional_of<read_audio_input>>("input", a.input, Presence::optional),
                             field<vj::optional_of<read_audio_output>>("output", a.output, Presence::optional)});
  if (!ok) return std::unexpected(ok.error());
  return a;
}

// `id` may be missing (empty) but not null.
Result<Session> read_session(const value& v) {
  Session s;
  auto ok = vj::read_record(
      v, "Session",
      {field<vj::read_string>("id", s.id, Presence::defaulted),
       field<vj::optional_of<vj::read_string>>("model", s.model, Presence::optional),
       field<vj::optional_of<vj::read_f64>>("expires_at", s.expires_at, Presence::optional),
       field<vj::optional_of<read_session_audio>>("audio", s.audio, Presence::optional)});
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// With every member optional, an empty error object still decodes. The callers then replace a
// missing type or message by an empty string before they classify it.
Result<ErrorDetail> read_error_detail(const value& v) {
  ErrorDetail e;
  auto ok = vj::read_record(v, "ErrorDetail",
                            {field<vj::optional_of<vj::read_string>>("type", e.type, Presence::optional),
                             field<vj::optional_of<vj::read_string>>("code", e.code, Presence::optional),
                             field<vj::optional_of<vj::read_string>>("message", e.message, Presence::optional),
                             field<vj::optional_of<vj::read_string>>("param", e.param, Presence::optional),
                             field<vj::optional_of<vj::read_string>>("event_id", e.event_id, Presence::optional)});
  if (!ok) return std::unexpected(ok.error());
  return e;
}

std::expected<ServerEvent, DecodeError> refuse(vj::ReadError error) {
  return std::unexpected(DecodeError{std::move(error.message)});
}

// The event was filled before this call, perhaps only in part, so the status is looked at first
// and the event is dropped on failure. That is why callers may move their fields into it without
// checking.
template <class Event>
std::expected<ServerEvent, DecodeError> ok_or(vj::ReadStatus status, Event event) {
  if (!status) return refuse(std::move(status.error()));
  return ServerEvent(std::move(event));
}

}  // namespace

std::expected<ServerEvent, DecodeError> parse_server_event(std::string_view text) {
  auto parsed = vj::parse_strict(text);
  if (!parsed) return refuse(std::move(parsed.error()));
  const value& v = *parsed;
  if (!v.is_object()) return refuse(vj::invalid_type(v, "an object with a string member `type`"));
  const auto& obj = v.get_object();
  const auto* type_value = obj.if_contains("type");
  if (type_value == nullptr) return refuse(vj::missing_field("type"));
  if (!type_value->is_string()) return refuse(vj::invalid_type(*type_value, "a string"));
  // A view into `parsed`, which lives until the function returns, so the comparisons below need no
  // copy.
  const std::string_view type = type_value->get_string();

  if (type == "error") {
    Error e;
    auto status = vj::read_record(v, "Error", {field<read_error_detail>("error", e.error)});
    return ok_or(std::move(status), std::move(e));
  }
  // Both events carry the same record, so it is read once and only the wrapper differs.
  if (type == "session.created" || type == "session.updated") {
    Session s;
    auto status = vj::read_record(v, "Session event", {field<read_session>("session", s)});
    if (type == "session.created") return ok_or(std::move(status), SessionCreated{std::move(s)});
    return ok_or(std::move(status), SessionUpdated{std::move(s)});
  }
  // No member is read, so nothing else in the message can turn the end of a session into a decode
  // error.
  if (type == "session.closed") return ServerEvent(SessionClosed{});
  if (type == "session.input_transcript.delta" || type == "session.output_transcript.delta") {
    std::string delta;
    std::optional<double> elapsed;
    auto status = vj::read_record(
        v, "TranscriptDelta",
        {field<vj::read_string>("delta", delta),
         field<vj::optional_of<vj::read_f64>>("elapsed_ms", elapsed, Presence::optional)});
    if (type == "session.input_transcript.delta") {
      return ok_or(std::move(status), InputTranscriptDelta{std::move(delta), elapsed});
    }
    return ok_or(std::move(status), OutputTranscriptDelta{std::move(delta), elapsed});
  }
  // The payload stays base64 and the stated format is not judged here; Reader::audio_delta does
  // both.
  if (type == "session.output_audio.delta") {
    OutputAudioDelta d;
    auto status = vj::read_record(
        v, "OutputAudioDelta",
        {field<vj::read_string>("delta", d.delta),
         field<vj::optional_of<vj::read_u32>>("sample_rate", d.sample_rate, Presence::optional),
         field<vj::optional_of<vj::read_u32>>("channels", d.channels, Presence::optional),
         field<vj::optional_of<vj::read_string>>("format", d.format, Presence::optional),
         field<vj::optional_of<vj::read_f64>>("elapsed_ms", d.elapsed_ms, Presence::optional)});
    return ok_or(std::move(status), std::move(d));
  }
  // Not an error: the handshake loops skip it, and the reader goes on without producing an event.
  return ServerEvent(Unknown{});
}

}  // namespace velm::providers::openai
