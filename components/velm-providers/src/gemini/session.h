#pragma once

// The tasks of one live Gemini session: the uplink task owns the write half
// of the current connection and keeps the audio across reconnects; the
// session task reads the service, turns what it sends into events, and
// resumes the session on a new connection when the old one is lost or the
// service announces its end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/pcm_chunker.h"
#include "kit/ws.h"
#include "gemini/messages.h"
#include "velm/velm-providers/provider.h"
#include "kit/transcript.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/inbox.h"

namespace velm::providers::gemini {

inline constexpr std::string_view kModel = "models/gemini-3.5-live-translate-preview";
inline constexpr std::size_t kWriterCapacity = 2;  // replacement writers, session -> uplink
inline constexpr std::size_t kNoticeCapacity = 8;  // notices, uplink -> session
inline constexpr std::size_t kChunkBytes = 3200;   // 100 ms of 16-bit mono PCM at 16 kHz
inline constexpr std::uint64_t kBacklogLimit = 320000;  // 10 s of PCM kept while disconnected

// What every connection of one session is opened with; shared read-only by
// the session task and its resume attempts.
struct GeminiSessionConfig {
  std::string endpoint;  // the WebSocket URL with the API key in its query: never logged
  std::optional<std::string> https_proxy;
  std::string target_language_code;
  std::vector<std::string> input_language_codes;  // empty: auto-detect
  bool echo_target_language = false;              // the "me" side
  bool extended = true;  // resumption and context-window compression requested
};

// The set-up message for `config`; `handle` is sent only with the extended
// set-up.
Setup setup_message(const GeminiSessionConfig& config, const std::optional<std::string>& handle);

struct OpenFailure {
  ProviderError error;
  bool setup_sent = false;  // the service saw the set-up and refused or dropped it
};

// Opens one connection and completes the set-up (10 s for the WebSocket
// connect, another 10 s for the acknowledgement).
runtime::Async<std::expected<std::shared_ptr<WsConnection>, OpenFailure>> open_gemini_session(
    std::shared_ptr<const GeminiSessionConfig> config, std::optional<std::string> handle);

// A connection as one task holds it; the socket is dropped once the uplink
// and the session task have both let go.
using ConnectionRef = std::shared_ptr<ConnectionShare>;

enum class UplinkNotice : std::uint8_t {
  TurnEnded = 0,      // a Flush was carried out
  InputFinished = 1,  // the input ended; the last audio went out (or is buffered)
};

// The sending half of a session. Audio goes out in 100 ms chunks; while the
// connection is broken the encoded messages wait in a backlog of at most
// 10 s of PCM, replayed in order on the next connection.
class GeminiUplink {
 public:
  GeminiUplink(ConnectionRef writer, runtime::Receiver<ConnectionRef> writers, runtime::Receiver<UplinkAudio> uplink,
               runtime::Receiver<SessionControl> control, runtime::Sender<UplinkNotice> notices,
               runtime::CancellationToken cancel, std::shared_ptr<runtime::Clock> clock);

  // The task body: runs until the input ends or the session is cancelled,
  // and cancels the session when it ends.
  runtime::Async<void> run();

  // Appends PCM and sends every whole chunk.
  runtime::Async<void> push_uplink_audio(std::span<const std::uint8_t> pcm);
  // Sends what is pending as a last, shorter chunk, then the end of stream.
  runtime::Async<void> end_audio_stream();
  // Sends the message, or keeps it in the backlog when there is no working
  // writer.
  runtime::Async<void> buffer_message(std::string message, std::uint64_t pcm_bytes);
  // Takes a new writer, closes the previous one and replays the backlog.
  runtime::Async<void> hand_over(ConnectionRef writer);

  std::size_t backlog_size() const { return backlog_.size(); }
  std::uint64_t backlog_bytes() const { return backlog_bytes_; }
  bool has_writer() const { return writer_ != nullptr; }

 private:
  struct Entry {
    std::string message;      // encoded text frame
    std::uint64_t pcm_bytes;  // PCM it carries; 0 for an end of stream
  };

  runtime::Async<void> send_audio_chunk(std::span<const std::uint8_t> chunk);
  runtime::Async<void> flush();
  runtime::Async<void> drain_queued_audio();
  runtime::Async<void> finish();
  runtime::Async<void> close_writer(ConnectionRef writer);

  ConnectionRef writer_;
  runtime::Inbox<ConnectionRef> writers_;
  runtime::Inbox<UplinkAudio> uplink_;
  runtime::Inbox<SessionControl> control_;
  runtime::Sender<UplinkNotice> notices_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<runtime::Clock> clock_;

  std::deque<Entry> backlog_;
  std::uint64_t backlog_bytes_ = 0;
  bool backlog_full_warned_ = false;
  PcmChunker chunker_{kChunkBytes};  // PCM not yet sent; under one chunk between buffers
  std::optional<runtime::TimePoint> last_audio_;
  bool finishing_ = false;
};

runtime::Async<void> gemini_uplink_task(runtime::CancellationToken cancel, ConnectionRef writer,
                                        runtime::Receiver<ConnectionRef> writers,
                                        runtime::Receiver<UplinkAudio> uplink,
                                        runtime::Receiver<SessionControl> control,
                                        runtime::Sender<UplinkNotice> notices);

// What the connect hands the session task.
struct SessionTaskInput {
  std::shared_ptr<const GeminiSessionConfig> config;
  ConnectionRef connection;  // the first connection
  std::string label;
  bool speak = false;
  runtime::TimePoint opened_at;
  runtime::Sender<ProviderEvent> events;
  runtime::Sender<ConnectionRef> writers;
  runtime::Receiver<UplinkNotice> notices;
  runtime::CancellationToken cancel;
};

runtime::Async<void> gemini_session_task(SessionTaskInput input);

// The `Language` of a code the service reports with the input
// transcription; none when it is not one the program tells apart.
std::optional<Language> language_from_service_code(std::string_view code);

}  // namespace velm::providers::gemini
