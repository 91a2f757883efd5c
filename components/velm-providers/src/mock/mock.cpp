/*
 * Plays a scripted bilingual conversation in place of a real speech service. Connecting queues a
 * Started event and spawns a task that owns the session's state. Time is measured in received
 * audio samples, not by a clock: each chunk moves the count on, which may start a line or carry
 * the current one through its steps, and the resulting events go out before the next input is
 * taken. A Close message or a closed input channel ends the task with a Closed event.
 */
#include "velm/velm-providers/mock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "kit/describe.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::providers {

namespace {

// The views point at string literals, so they and pointers to script lines stay valid for the
// whole run.
struct ScriptLine {
  std::string_view speaker;
  std::string_view source;
  std::string_view translation;
};
using Script = std::array<ScriptLine, 3>;

// The meeting app's side: English speech, Chinese translation.
constexpr Script kThemScript{{
    {"Daniel Whitaker", "Let's lock the delivery schedule before we talk about price.",
     "先把交付时间表定下来，再谈价格。"},
    {"Priya Raman", "We want to start a trial run at the Shenzhen plant in March.",
     "我们希望 3 月先在深圳工厂启动试点。"},
    {"Marcus Feldmann", "If you commit to ten thousand units, we can hold the unit price at nineteen fifty.",
     "如果你们承诺一万件，我们可以把单价维持在 19.50 美元。"},
}};

// The microphone's side: Chinese speech, English translation.
constexpr Script kMeScript{{
    {"me", "同意。我们这边需要 3 月底前拿到首批样品。", "Agreed. We need the first samples by the end of March."},
    {"me", "可以，但第一批的交期要提前两周。", "Sure, but the first batch needs to ship two weeks earlier."},
    {"me", "我们内部确认一下，周五前回复你们。", "Let us confirm internally and get back to you by Friday."},
}};

constexpr std::uint64_t kStepSamples = 4800;  // 0.3 s at 16 kHz
// Steps 1 and 2 show partial text, 3 the final text and 4 the end of the line, so a line lasts 4 ×
// 4800 = 19200 samples, or 1.2 s.
constexpr int kLastStep = 4;

// Counts the UTF-8 bytes that begin a character, skipping continuation bytes (10xxxxxx): "3 月" has
// 5 bytes but 3 characters.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The first `k` characters of `s`.
std::string first_chars(std::string_view s, std::size_t k) {
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < s.size()) {
    // Stops at the first byte of character k + 1, so a character is never split: 2 characters of
    // "同意。" give 6 bytes. When k is larger than the text, all of it is returned.
    if ((static_cast<unsigned char>(s[pos]) & 0xc0) != 0x80) {
      if (seen == k) break;
      ++seen;
    }
    ++pos;
  }
  return std::string(s.substr(0, pos));
}

// ceil(fraction × n) in single precision, at most n.
std::size_t revealed(float fraction, std::size_t n) {
  // For 10 characters, a fraction of 1/3 gives 3.33, so 4 are shown. The cap in the next line
  // keeps rounding from passing the end.
  const float k = std::ceil(fraction * static_cast<float>(n));
  return std::min(n, static_cast<std::size_t>(k));
}

// Converts a duration to samples at 16 kHz, dropping any part sample: 2.5 s gives 40000.
std::uint64_t interval_samples(std::chrono::nanoseconds every) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(every);
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>((every - secs).count()) / 1e9;
  const double samples = std::trunc(seconds * 16000.0);
  // Zero and negative durations end here, so the interval is at least one sample.
  if (!(samples >= 1.0)) return 1;
  // As a double this constant rounds to 2^64, the first value too large for the result type, so
  // the cast below stays in range.
  if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

struct CurrentLine {
  std::string id;
  const ScriptLine* line;
  // Count of received samples when the line began; its steps are timed from here.
  std::uint64_t start;
  // The last step played; 0 means nothing has been sent yet.
  int step = 0;
};

struct MockSession {
  SessionRequest request;
  const Script* script = nullptr;
  std::uint64_t interval = 1;
  // All samples received since the session began, whether or not a line was playing.
  std::uint64_t samples = 0;
  // The sample count from which the next line may begin, once no line is playing.
  std::uint64_t next_start = 0;
  std::uint64_t next_index = 0;
  std::uint64_t line_number = 0;
  std::optional<CurrentLine> current;
};

// The events of the line's current step, in order.
void mock_emit_line(const CurrentLine& line, const SessionRequest& request, std::vector<ProviderEvent>& out) {
  const std::string speaker(line.line->speaker);
  const int p = line.step;
  if (p == 1 || p == 2) {
    // Each partial text starts at the line's beginning and replaces the one before. The
    // translation lags at 0.8 of the fraction: with 10 characters on both sides, step 1 shows 4
    // and 3, step 2 shows 7 and 6.
    const float fraction = static_cast<float>(p) / 3.0f;
    const std::string_view src = line.line->source;
    const std::string_view dst = line.line->translation;
    out.emplace_back(event::SourceText{request.source, false, speaker, line.id,
                                       first_chars(src, revealed(fraction, char_count(src)))});
    out.emplace_back(event::TargetText{false, speaker, line.id,
                                       first_chars(dst, revealed(fraction * 0.8f, char_count(dst)))});
  } else if (p == 3) {
    out.emplace_back(event::SourceText{request.source, true, speaker, line.id, std::string(line.line->source)});
    out.emplace_back(event::TargetText{true, speaker, line.id, std::string(line.line->translation)});
    if (request.speak) out.emplace_back(event::Audio{line.id, mock_chime_pcm()});
  } else if (p == kLastStep) {
    out.emplace_back(event::ItemDone{line.id});
  }
}

// Advances the current line by every step its audio has reached (all of
// them on a flush), collecting the events.
void play_steps(MockSession& s, bool flush, std::vector<ProviderEvent>& out) {
  // A line that starts at 16000 plays its steps at 20800, 25600, 30400 and 35200. One large chunk
  // may pass several of these, so the loop plays each in turn and none is skipped. A flush ignores
  // the thresholds and finishes the line at once.
  while (s.current && s.current->step < kLastStep &&
         (flush || s.samples >= s.current->start + static_cast<std::uint64_t>(s.current->step + 1) * kStepSamples)) {
    ++s.current->step;
    mock_emit_line(*s.current, s.request, out);
    if (s.current->step == kLastStep) s.current.reset();
  }
  if (flush) s.current.reset();
}

// Sends each event with back-pressure; false when the receiver is gone.
runtime::Async<bool> send_all(const runtime::Sender<ProviderEvent>& events, std::vector<ProviderEvent>& out) {
  for (auto& e : out) {
    // On failure the remaining events stay in out, some already moved from, so the caller must
    // stop rather than send again.
    if (!co_await events.send(std::move(e))) co_return false;
  }
  out.clear();
  co_return true;
}

runtime::Async<void> mock_session_task(MockSession s, runtime::Receiver<UplinkAudio> uplink_rx,
                                       runtime::Receiver<SessionControl> control_rx,
                                       runtime::Sender<ProviderEvent> events) {
  runtime::Inbox uplink(std::move(uplink_rx));
  runtime::Inbox control(std::move(control_rx));
  std::vector<ProviderEvent> out;
  for (;;) {
    co_await runtime::ready(control.when_readable(), uplink.when_readable());
    // Control is looked at before audio, so a Close or Flush does not wait behind queued sound.
    // One message is taken per round, and its events are sent before the next.
    if (auto message = control.take()) {
      if (std::holds_alternative<control::Close>(*message)) break;
      if (std::holds_alternative<control::Flush>(*message)) play_steps(s, true, out);
    } else if (message.closed()) {
      break;
    } else if (auto audio = uplink.take()) {
      // Two bytes make one sample; an odd last byte is not counted.
      s.samples += audio->size() / 2;
      // A line never interrupts another. With an interval shorter than a line, the next one starts
      // on the first chunk after the current line is done.
      if (!s.current && s.samples >= s.next_start) {
        // Wraps around, so the fourth line repeats the first text, but its id is "mock-4" because
        // line_number keeps counting.
        const ScriptLine& line = (*s.script)[s.next_index % s.script->size()];
        ++s.next_index;
        ++s.line_number;
        s.current = CurrentLine{"mock-" + std::to_string(s.line_number), &line, s.samples, 0};
        // Measured from this line's start, not its end: with an interval of 40000, a line that
        // starts at 40000 lets the next begin at 80000.
        s.next_start = s.samples + s.interval;
      }
      play_steps(s, false, out);
    } else if (audio.closed()) {
      break;
    }
    // Nobody is left to receive events, so the task ends without a Closed event.
    if (!co_await send_all(events, out)) co_return;
  }
  ProviderEvent closed = event::Closed{"closed"};
  (void)co_await events.send(std::move(closed));
}

runtime::Async<std::expected<ProviderSession, ProviderError>> mock_connect(MockSession s) {
  auto [uplink_tx, uplink_rx] = new_uplink_channel();
  auto [events_tx, events_rx] = new_event_channel();
  auto [control_tx, control_rx] = new_control_channel();
  // The first line waits one full interval as well.
  s.next_start = s.interval;
  // Sent before the task exists, so no scripted event can come ahead of it.
  ProviderEvent started = event::Started{"mock"};
  (void)co_await events_tx.send(std::move(started));
  runtime::Runtime* rt = co_await runtime::current_runtime();
  // The task takes the opposite channel ends to those in the returned session, and the session
  // state moves with it, so nothing is shared outside the channels.
  rt->spawn(mock_session_task(std::move(s), std::move(uplink_rx), std::move(control_rx), std::move(events_tx)));
  co_return ProviderSession{std::move(uplink_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace

// Built on the first call and shared by every later one; C++ makes that first call thread-safe.
// The result is 19200 samples at 24 kHz, which is 0.8 s or 38400 bytes.
const std::vector<std::uint8_t>& mock_chime_pcm() {
  static const std::vector<std::uint8_t> pcm = [] {
    constexpr int kSamples = 19200;
    constexpr float kPi = std::numbers::pi_v<float>;
    std::vector<std::uint8_t> out(kSamples * 2);
    for (int j = 0; j < kSamples; ++j) {
      const float t = static_cast<float>(j) / 24000.0f;
      // Half a sine wave over the 0.8 s: silent at both ends, so the tone does not click, and
      // loudest at 0.4 s.
      const float envelope = std::sin(t * kPi / 0.8f);
      const float tone = std::sin(t * 330.0f * 2.0f * kPi) + std::sin(t * 495.0f * 2.0f * kPi);
      // Two tones of at most 1 each, scaled by 0.08, peak below 0.16 × 32767 ≈ 5243, well inside
      // 16 bits.
      const float value = std::clamp(envelope * (tone * 0.08f) * 32767.0f, -32768.0f, 32767.0f);
      const auto sample = static_cast<std::int16_t>(value);
      // Low byte first, whatever the machine's own order: 1000 is 0x03e8 and is stored as e8 03.
      out[2 * j] = static_cast<std::uint8_t>(sample & 0xff);
      out[2 * j + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
    }
    return out;
  }();
  return pcm;
}

void MockProvider::describe(std::string& out) const {
  out += "MockProvider { utterance_every: ";
  out += format_duration(utterance_every_);
  out += " }";
}

ProviderCapabilities MockProvider::capabilities() const {
  // 16000 and 24000 are also the rates used in interval_samples and mock_chime_pcm, which have
  // their own copies of the numbers.
  return ProviderCapabilities{1000, std::nullopt, 16000, 24000, true, false};
}

runtime::Async<std::expected<ProviderSession, ProviderError>> MockProvider::connect(const SessionRequest& request) {
  // Copied before the first suspension: the caller's request may be gone
  // by the time the operation runs.
  MockSession session;
  session.request = request;
  // Every side other than me gets the English-speaking script.
  session.script = request.side == StreamSide::me ? &kMeScript : &kThemScript;
  session.interval = interval_samples(utterance_every_);
  return mock_connect(std::move(session));
}

}  // namespace velm::providers
