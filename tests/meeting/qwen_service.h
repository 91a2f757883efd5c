// A scripted Qwen realtime service on 127.0.0.1 for the whole-program
// tests. It speaks the service's protocol: it decodes the Ogg/Opus each
// session sends, hears an utterance as a burst of sound followed by quiet,
// and answers each one with the side's next scripted line: the final
// transcript, the translation's text and, when the session asked for
// speech, the translation's audio.
//
//   QwenService service({{"Good morning.", "早上好。"}}, {{"你好。", "Hello."}});
//   backend.script("POST", "/api/v1/app/realtime/credentials", ... service.url() ...);
//   ... the program's "them" session hears the meeting app say "Good morning" ...
//   wait_until([&] { return service.sent(Side::them).size() == 1; });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ws_server.h"

namespace velm::meeting_test {

// Which stream a session serves, told by the language it translates into.
enum class Side { them, me };

struct ScriptedLine {
  std::string source;  // the final transcript
  std::string target;  // the translation
};

// A line as it was sent, with the wall clock (CLOCK_REALTIME, ms) of its
// final transcript and of its first audio delta (0: no audio was sent).
struct SentLine {
  ScriptedLine line;
  std::int64_t transcript_unix_ms = 0;
  std::int64_t first_audio_unix_ms = 0;
  double voice_hz = 0;  // the tone of its audio (0: no audio was sent)
};

class QwenService {
 public:
  // `them` answers sessions translating into `them_target` ("zh"), `me`
  // the ones translating into `me_target` ("en").
  QwenService(std::vector<ScriptedLine> them, std::vector<ScriptedLine> me, std::string them_target = "zh",
              std::string me_target = "en");
  ~QwenService();
  QwenService(const QwenService&) = delete;
  QwenService& operator=(const QwenService&) = delete;

  // "ws://127.0.0.1:<port>/realtime", the same across `kill` and `restart`.
  std::string url() const;
  // As a killed service: every connection ends without a close frame and
  // nothing listens on the port.
  void kill();
  // Listens on the same port again.
  void restart();

  // From now on each line's audio is a tone of its own (`marker_hz` of its
  // index on its side), so that a recording tells one translation from the
  // one before; otherwise every line of a side has the side's tone.
  void mark_lines();
  static double marker_hz(std::size_t index) { return 500.0 + 100.0 * static_cast<double>(index % 8); }

  std::vector<SentLine> sent(Side side) const;
  // Sessions that completed their handshake on the side, and whether one is open now.
  int sessions(Side side) const;
  bool open(Side side) const;
  // The Authorization header of the latest upgrade request.
  std::string authorization() const;
  // Utterances heard beyond the side's script (sound that should not be there).
  int extra_utterances(Side side) const;
  // Peak level (RMS of a 20 ms frame, 16-bit scale) of everything decoded on the side.
  double peak_level(Side side) const;
  // What the service saw, for a failure's message.
  std::string describe() const;

  struct State;

 private:
  void accept_loop(std::shared_ptr<providers::loopback::Server> server);

  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  std::shared_ptr<providers::loopback::Server> server_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // joined at kill
};

}  // namespace velm::meeting_test
