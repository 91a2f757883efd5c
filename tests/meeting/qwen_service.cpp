/*
 * Plays the service's side of a translation session, so that a test can drive the program with
 * sound and check what came back. An acceptor thread takes connections and gives each its own
 * thread, where a `Session` does the handshake, decodes audio into 20 ms frames and lets an `Ear`
 * decide when an utterance ended. Each ended utterance sends the side's next scripted line.
 * Acceptor, sessions and the test's accessors meet in one `State`, whose mutex guards the results.
 * `kill` joins these threads, and `restart` may only follow a `kill`.
 */
#include "qwen_service.h"

#include <opus/opus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace velm::meeting_test {

using namespace std::chrono_literals;
using providers::loopback::Connection;
using providers::loopback::Received;

namespace {

// RMS on the 16-bit scale: 300 of 32768 is about -41 dBFS.
constexpr double kVoiced = 300.0;              // a 20 ms frame louder than this is sound
// A loaded machine breaks a line up now and then: the player or the
// program's uplink starves for a moment. The pauses that end an utterance
// are well above such gaps, and still below the quiet between two lines of
// the meeting benchmark (one a side every 2 s).
constexpr int kQuietFramesEndingSpeech = 35;  // 700 ms of quiet ends an utterance
// Counts loud frames only, summed over the short gaps inside an utterance; a burst below this is
// forgotten without an answer.
constexpr int kShortestUtterance = 10;        // 200 ms of sound
// Covers a sender that stops sending instead of sending quiet: with no frames arriving, the quiet
// count would stand still.
constexpr auto kSilentWire = 2s;              // nothing sent for this long ends one too

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view side_name(Side side) { return side == Side::them ? "them" : "me"; }

std::string base64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// `decoded_size` reckons with full groups of four characters, and `first` is the count of bytes
// really written. "QQ==" gets room for 3 bytes and is cut to 1.
std::string unbase64(std::string_view text) {
  std::string out(boost::beast::detail::base64::decoded_size(text.size()), '\0');
  out.resize(boost::beast::detail::base64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

// The packets of the Ogg pages in `bytes` (lacing joined, checksums not checked).
std::vector<std::string> ogg_packets(std::string_view bytes) {
  std::vector<std::string> packets;
  // Lives outside the page loop, so a packet that runs on into the next page is joined. One still
  // unfinished when `bytes` ends is dropped.
  std::string packet;
  std::size_t at = 0;
  while (at + 27 <= bytes.size() && bytes.substr(at, 4) == "OggS") {
    const std::size_t segments = static_cast<std::uint8_t>(bytes[at + 26]);
    std::size_t body = at + 27 + segments;
    // `body` starts behind the lacing table, so this bound keeps both the table reads and the
    // start of `substr` inside `bytes` when a page is cut off.
    for (std::size_t i = 0; i < segments && body <= bytes.size(); ++i) {
      const std::size_t lace = static_cast<std::uint8_t>(bytes[at + 27 + i]);
      packet.append(bytes.substr(body, lace));
      body += lace;
      // A lace of 255 means the packet goes on: 255 then 45 is one packet of 300 bytes. The
      // `clear` is needed because a moved-from string has unspecified contents.
      if (lace < 255) packets.push_back(std::move(packet)), packet.clear();
    }
    at = body;
  }
  return packets;
}

// 100 ms chunks of a tone, 16-bit little-endian PCM at 24 kHz: the
// translation's voice, 440 Hz for the user's lines and 660 Hz for the
// meeting's, so that a recording tells them apart.
std::vector<std::string> voice_chunks(double frequency) {
  std::vector<std::string> chunks;
  for (int chunk = 0; chunk < 4; ++chunk) {
    std::string pcm;
    // `i` runs on from chunk to chunk, which keeps the sine's phase continuous, without a click at
    // the joints. The four chunks make 9600 samples, or 400 ms.
    for (int i = chunk * 2400; i < (chunk + 1) * 2400; ++i) {
      const auto s = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * frequency * i / 24000.0));
      pcm.push_back(static_cast<char>(s & 0xff));
      pcm.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    chunks.push_back(base64(pcm));
  }
  return chunks;
}

// Hears utterances in the decoded frames: sound, then quiet.
class Ear {
 public:
  // Whether this frame ended an utterance.
  bool frame(double rms) {
    last_frame_ = std::chrono::steady_clock::now();
    if (rms > kVoiced) {
      // Gaps shorter than the limit do not split an utterance: 50 loud frames, 34 quiet, 5 loud
      // and 35 quiet end as one utterance with 55 voiced frames.
      voiced_ += 1;
      quiet_ = 0;
      return false;
    }
    // Quiet before any sound is not counted, so a silent stream ends nothing.
    if (voiced_ == 0) return false;
    return ++quiet_ >= kQuietFramesEndingSpeech && finish();
  }
  // Whether the wire's silence ended an utterance.
  bool idle() { return voiced_ > 0 && std::chrono::steady_clock::now() - last_frame_ > kSilentWire && finish(); }

 private:
  // Resets the counts whatever the verdict, so a burst that was too short does not add to the next
  // one.
  bool finish() {
    const bool long_enough = voiced_ >= kShortestUtterance;
    voiced_ = 0;
    quiet_ = 0;
    return long_enough;
  }
  int voiced_ = 0;
  int quiet_ = 0;
  std::chrono::steady_clock::time_point last_frame_;
};

}  // namespace

// Shared by the acceptor, the session threads and the accessors. `script` and `target` are filled
// before the first thread starts and only read afterwards, which is why they need no lock. The
// arrays are indexed by `Side`: 0 is them, 1 is me.
struct QwenService::State {
  std::array<std::vector<ScriptedLine>, 2> script;
  std::array<std::string, 2> target;
  std::atomic<bool> stopping{false};
  std::atomic<bool> marked{false};

  mutable std::mutex mutex;  // guards the fields below
  std::array<std::vector<SentLine>, 2> sent;
  std::array<int, 2> sessions{};
  std::array<int, 2> open{};
  std::array<int, 2> extra{};
  std::array<double, 2> peak{};
  std::string authorization;
  std::string notes;  // what went wrong, for a failure's message
  // Every connection accepted since the start or restart, finished ones included; `kill` empties
  // it.
  std::vector<std::shared_ptr<Connection>> live;

  // Takes the mutex itself, so a caller must not hold it already.
  void note(const std::string& text) {
    std::lock_guard lock(mutex);
    notes += text + "\n";
  }
};

namespace {

// One session: the handshake, then the service's answers to what it hears.
class Session {
 public:
  Session(QwenService::State& state, std::shared_ptr<Connection> connection, int serial)
      : state_(state), connection_(std::move(connection)), serial_(serial) {}
  ~Session() {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
  }

  // Counts the session only after a valid session.update, so a failed handshake leaves `sessions`
  // and `open` alone. The authorization is stored first and is there even then.
  void run() {
    {
      std::lock_guard lock(state_.mutex);
      const auto& headers = connection_->request().headers;
      const auto found = headers.find("authorization");
      state_.authorization = found == headers.end() ? "" : found->second;
    }
    connection_->send_text(fmt::format(R"({{"type":"session.created","session":{{"id":"sess_{}"}}}})", serial_));
    if (!configure()) return;
    connection_->send_text(fmt::format(R"({{"type":"session.updated","session":{{"id":"sess_{}"}}}})", serial_));
    const int index = static_cast<int>(side_);
    {
      std::lock_guard lock(state_.mutex);
      state_.sessions[index] += 1;
      state_.open[index] += 1;
    }
    int error = 0;
    // Opus decodes to the rate asked for here, whatever the sender captured at. 16 kHz mono makes
    // 20 ms equal 320 samples, the step `hear` uses.
    decoder_ = opus_decoder_create(16000, 1, &error);
    serve();
    // Locked only after `serve` has returned, since `serve` takes the same mutex on its way.
    std::lock_guard lock(state_.mutex);
    state_.open[index] -= 1;
  }

 private:
  // Reads the session.update: the side and whether it wants speech.
  bool configure() {
    // Close and disconnect also arrive as messages; the type check turns them into a failed
    // handshake.
    const auto update = next_message();
    if (!update || update->type != Received::Type::Text) return false;
    boost::system::error_code error;
    const auto json = boost::json::parse(update->data, error);
    const auto* session = json.is_object() ? json.as_object().if_contains("session") : nullptr;
    const auto* language = session ? session->as_object().if_contains("translation") : nullptr;
    language = language && language->is_object() ? language->as_object().if_contains("language") : nullptr;
    if (language == nullptr || !language->is_string()) {
      state_.note("a session.update without a language: " + update->data);
      return false;
    }
    const std::string_view target = language->as_string();
    // Were both targets the same language, each session would count as them, because this test
    // comes first.
    if (target == state_.target[0]) {
      side_ = Side::them;
    } else if (target == state_.target[1]) {
      side_ = Side::me;
    } else {
      state_.note("a session translating into an unscripted language: " + update->data);
      return false;
    }
    const auto* modalities = session->as_object().if_contains("output_modalities");
    speech_ = modalities && modalities->is_array() &&
              std::ranges::find(modalities->as_array(), boost::json::value("audio")) != modalities->as_array().end();
    return true;
  }

  // The next message, or none once the connection or the service ended.
  std::optional<Received> next_message() {
    // Waits in 50 ms slices so that `stopping` is noticed soon and `kill` can join the thread.
    while (!state_.stopping) {
      auto got = connection_->next(50ms);
      if (got) return got;
    }
    return std::nullopt;
  }

  void serve() {
    while (!state_.stopping) {
      const auto got = connection_->next(50ms);
      if (!got) {
        // Looked at only when 50 ms passed without a message, which is when a silent wire can
        // show.
        if (ear_.idle()) answer();
        continue;
      }
      if (got->type == Received::Type::Close || got->type == Received::Type::Disconnected) return;
      if (got->type != Received::Type::Text) continue;
      boost::system::error_code error;
      // With an error code, a failed parse gives a null value instead of throwing, so the message
      // is skipped below and the session goes on.
      const auto json = boost::json::parse(got->data, error);
      const auto* type = json.is_object() ? json.as_object().if_contains("type") : nullptr;
      if (type == nullptr || !type->is_string()) continue;
      if (*type == "session.finish") {
        // The loop carries on after this reply; the session ends when the peer closes or the
        // service stops.
        connection_->send_text(R"({"type":"session.finished"})");
      } else if (*type == "input_audio_buffer.append") {
        const auto* audio = json.as_object().if_contains("audio");
        if (audio && audio->is_string()) hear(unbase64(audio->as_string()));
      }
    }
  }

  // Each message has to bring whole Ogg packets, as nothing of the container is kept between
  // calls. The decoder and the ear do carry over, so an utterance may span many messages.
  void hear(const std::string& ogg) {
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet at the highest rate, so a packet
    // at 16 kHz always fits.
    std::array<std::int16_t, 5760> pcm{};
    for (const std::string& packet : ogg_packets(ogg)) {
      if (packet.starts_with("OpusHead") || packet.starts_with("OpusTags")) continue;
      const int samples = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(packet.data()),
                                      static_cast<opus_int32>(packet.size()), pcm.data(), pcm.size(), 0);
      // A decoding error is negative and runs no pass. A 60 ms packet gives 960 samples and three
      // frames; a rest shorter than 320 samples is left out.
      for (int start = 0; start + 320 <= samples; start += 320) {
        double energy = 0;
        for (int i = start; i < start + 320; ++i) energy += double(pcm[i]) * pcm[i];
        const double rms = std::sqrt(energy / 320);
        {
          std::lock_guard lock(state_.mutex);
          auto& peak = state_.peak[static_cast<int>(side_)];
          peak = std::max(peak, rms);
        }
        // Called after the lock above is released, because `answer` locks the mutex too.
        if (ear_.frame(rms)) answer();
      }
    }
  }

  // The side's next line, as the service sends a turn's events.
  void answer() {
    const int index = static_cast<int>(side_);
    std::size_t next = 0;
    {
      std::lock_guard lock(state_.mutex);
      // The count of lines already sent is the script position. It belongs to the side, not the
      // session, so a session opened after a reconnect carries on with the following line.
      next = state_.sent[index].size();
      if (next >= state_.script[index].size()) {
        state_.extra[index] += 1;
        return;
      }
    }
    SentLine sent{state_.script[index][next]};
    const std::string item = fmt::format("{}-{}", side_name(side_), next);
    // Serializing adds the surrounding quotes and escapes the text, hence the bare {} for these
    // values in the formats below.
    const auto quoted = [](const std::string& text) { return boost::json::serialize(boost::json::value(text)); };
    connection_->send_text(
        fmt::format(R"({{"type":"input_audio_buffer.speech_started","item_id":"{}","audio_start_ms":0}})", item));
    sent.transcript_unix_ms = now_unix_ms();
    connection_->send_text(fmt::format(
        R"({{"type":"conversation.item.input_audio_transcription.completed","item_id":"{}","transcript":{}}})", item,
        quoted(sent.line.source)));
    connection_->send_text(fmt::format(
        R"({{"type":"conversation.item.created","previous_item_id":"{}","item":{{"id":"{}-r","role":"assistant"}}}})",
        item, item));
    connection_->send_text(fmt::format(R"({{"type":"response.audio_transcript.delta","item_id":"{}-r","delta":{}}})",
                                       item, quoted(sent.line.target)));
    if (speech_) {
      static const std::vector<std::string> mine = voice_chunks(440);
      static const std::vector<std::string> theirs = voice_chunks(660);
      std::vector<std::string> marked;
      if (state_.marked) {
        sent.voice_hz = QwenService::marker_hz(next);
        marked = voice_chunks(sent.voice_hz);
      } else {
        sent.voice_hz = side_ == Side::me ? 440 : 660;
      }
      // The chunks go out at once, not at playing speed, so 400 ms of sound arrives as a burst.
      for (const std::string& chunk : state_.marked ? marked : side_ == Side::me ? mine : theirs) {
        if (sent.first_audio_unix_ms == 0) sent.first_audio_unix_ms = now_unix_ms();
        connection_->send_text(
            fmt::format(R"({{"type":"response.audio.delta","item_id":"{}-r","delta":"{}"}})", item, chunk));
      }
    }
    connection_->send_text(fmt::format(R"({{"type":"response.audio_transcript.done","item_id":"{}-r","transcript":{}}})",
                                       item, quoted(sent.line.target)));
    // Recorded last: once `sent` shows a line, all its events have been handed to the connection.
    std::lock_guard lock(state_.mutex);
    state_.sent[index].push_back(std::move(sent));
  }

  QwenService::State& state_;
  std::shared_ptr<Connection> connection_;
  int serial_;
  Side side_ = Side::them;
  bool speech_ = false;
  OpusDecoder* decoder_ = nullptr;
  Ear ear_;
};

}  // namespace

QwenService::QwenService(std::vector<ScriptedLine> them, std::vector<ScriptedLine> me, std::string them_target,
                         std::string me_target)
    : state_(std::make_shared<State>()) {
  state_->script = {std::move(them), std::move(me)};
  state_->target = {std::move(them_target), std::move(me_target)};
  server_ = std::make_shared<providers::loopback::Server>();
  // Remembered so that `url` stays valid while killed and `restart` can ask for the same port.
  port_ = server_->port();
  acceptor_ = std::thread([this, server = server_] { accept_loop(server); });
}

QwenService::~QwenService() { kill(); }

std::string QwenService::url() const { return fmt::format("ws://127.0.0.1:{}/realtime", port_); }

void QwenService::accept_loop(std::shared_ptr<providers::loopback::Server> server) {
  int serial = 0;
  while (!state_->stopping) {
    auto connection = server->accept(50ms);
    if (!connection) continue;
    {
      std::lock_guard lock(state_->mutex);
      // Listed before its thread starts, so `kill` finds a connection for each session it has to
      // join.
      state_->live.push_back(connection);
    }
    sessions_.emplace_back([state = state_, connection, id = ++serial] { Session(*state, connection, id).run(); });
  }
}

// The order matters. Joining the acceptor first means no connection or thread can be added any
// more, and `sessions_` can then be used without a lock. The sessions are joined with the mutex
// free, because each one takes it to finish. A second call finds no server and returns.
void QwenService::kill() {
  if (!server_) return;
  state_->stopping = true;
  acceptor_.join();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(state_->mutex);
    live.swap(state_->live);
  }
  for (const auto& connection : live) connection->drop();
  for (auto& session : sessions_) session.join();
  sessions_.clear();
  live.clear();
  server_.reset();
}

// Needs a `kill` before it, as assigning to a thread that is still joinable terminates the
// process. `stopping` is cleared before the new thread starts, or that thread would leave at once.
// Script positions and counters carry on from before.
void QwenService::restart() {
  state_->stopping = false;
  server_ = std::make_shared<providers::loopback::Server>(providers::loopback::Server::Tls::off, port_);
  acceptor_ = std::thread([this, server = server_] { accept_loop(server); });
}

void QwenService::mark_lines() { state_->marked = true; }

std::vector<SentLine> QwenService::sent(Side side) const {
  std::lock_guard lock(state_->mutex);
  return state_->sent[static_cast<int>(side)];
}

int QwenService::sessions(Side side) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions[static_cast<int>(side)];
}

// A count rather than a flag lies behind this, so an old session that ends after its successor
// opened does not make the side look closed.
bool QwenService::open(Side side) const {
  std::lock_guard lock(state_->mutex);
  return state_->open[static_cast<int>(side)] > 0;
}

std::string QwenService::authorization() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorization;
}

int QwenService::extra_utterances(Side side) const {
  std::lock_guard lock(state_->mutex);
  return state_->extra[static_cast<int>(side)];
}

double QwenService::peak_level(Side side) const {
  std::lock_guard lock(state_->mutex);
  return state_->peak[static_cast<int>(side)];
}

// Reads the fields directly under one lock, which gives a consistent picture; calling the
// accessors here would lock the mutex twice.
std::string QwenService::describe() const {
  std::lock_guard lock(state_->mutex);
  return fmt::format("qwen service: them {} sessions ({} open), {} lines sent, {} extra, peak {:.0f}; "
                     "me {} sessions ({} open), {} lines sent, {} extra, peak {:.0f}\n{}",
                     state_->sessions[0], state_->open[0], state_->sent[0].size(), state_->extra[0], state_->peak[0],
                     state_->sessions[1], state_->open[1], state_->sent[1].size(), state_->extra[1], state_->peak[1],
                     state_->notes);
}

}  // namespace velm::meeting_test
