/*
 * Keeps the session state behind one lock; publishing takes a copy first, so the sink is called
 * with the lock already released.
 */
#include "session_cell.h"

namespace velm::engine {

SessionCell::SessionCell(SessionSnapshot initial, std::shared_ptr<EngineSink> sink)
    : sink_(std::move(sink)), state_(std::move(initial)) {}

SessionSnapshot SessionCell::snapshot() { return *state_.lock(); }

void SessionCell::publish() { sink_->emit(snapshot()); }

SessionSnapshot idle_snapshot(const Settings& settings) {
  SessionSnapshot s;
  s.languages = settings.languages;
  s.channels = settings.default_channels;
  s.save_transcript = settings.save_transcripts;
  return s;
}

}  // namespace velm::engine
