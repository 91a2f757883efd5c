// What a stop leaves when the store refused to take its meeting: the
// meeting stays "live", its lines are held (and kept in the journal beside
// the database when there is one), and it is ended with every line once the
// store takes writes again, in this run or a later one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alert_board.h"
#include "guarded.h"
#include "held_journal.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

class HeldMeetings {
 public:
  explicit HeldMeetings(std::optional<std::filesystem::path> journal);

  // Reserves the journal and adds the meetings an earlier run left in it.
  // The error says why the journal could not be read: its lines are lost.
  std::expected<void, std::string> load();
  // Holds a meeting its stop could not end.
  void hold(UnendedMeeting meeting);
  // Writes the lines and ends the held meetings the store takes now; a
  // meeting it still refuses stays held. Returns how many were ended.
  std::size_t end_all(store::Store& meeting_store);
  [[nodiscard]] bool empty();
  [[nodiscard]] std::vector<std::string> ids();

 private:
  struct State {
    std::vector<UnendedMeeting> meetings;
    std::optional<HeldJournal> journal;
  };
  void keep(State& state);

  Guarded<State> state_;
};

// The meeting-held alert: lines are held until the store takes them. It
// outlives the session and goes once nothing is held.
void raise_meeting_held(AlertBoard& alerts);
void clear_meeting_held(AlertBoard& alerts);

}  // namespace velm::engine
