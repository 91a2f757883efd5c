// The ledger of meeting-app streams the program has turned down, with the
// volumes to put back. It lives in "meeting-app-volumes.json" in the data
// folder so that a run that ended without putting them back (a crash, a kill)
// is mended by the next one. The file is replaced whole through a temporary
// file and a rename, so a crash mid-write never leaves it torn.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm::platform {

inline constexpr float kDuckedVolume = 0.01F;
inline constexpr float kDuckedTolerance = 0.002F;  // |v - 0.01| at most this counts as ducked

// JSON keys in field order: exe, instance_id, volume.
struct LedgerEntry {
  std::string exe;          // executable name, ASCII lower-cased; empty when unknown
  std::string instance_id;  // the stream's identity on the sound server
  float volume = 1.0F;      // the volume before it was turned down

  bool operator==(const LedgerEntry&) const = default;
};

// One application stream as the put-back sees it.
struct AppStreamVolume {
  std::string instance_id;
  std::string exe;  // as the process table reports it, any case
  float volume = 1.0F;
};

bool is_ducked_volume(float volume);
std::string ascii_lower(std::string_view text);

// The file's text: a compact array of the live entries, then the leftovers.
std::string write_ledger(std::span<const LedgerEntry> live, std::span<const LedgerEntry> leftover);
// Elements as objects (any key order, other keys ignored, a key given twice
// or missing is an error) or as arrays of the three values.
std::expected<std::vector<LedgerEntry>, std::string> read_ledger(std::string_view text);

class Ledger {
 public:
  // Reads the leftovers of an earlier run; an unreadable or malformed file
  // gives none. Without a path nothing is ever written.
  explicit Ledger(std::optional<std::filesystem::path> path);

  void add(LedgerEntry entry);
  void remove(std::string_view instance_id);
  // Moves this run's entries of a stream that could not be set back (it
  // ended while turned down) to the leftovers, which are put back onto the
  // app's next stream: the server gives a new stream of the app the volume
  // its last one had.
  void retire(std::string_view instance_id);
  [[nodiscard]] std::vector<LedgerEntry> live() const;
  [[nodiscard]] std::vector<LedgerEntry> leftover() const;

  // Puts leftover volumes back onto the streams they match: the same
  // instance id, or the same (non-empty) executable name. A stream is set
  // back only while it is still at the ducked level. An entry is dropped
  // only when a matching stream was set back, or was found at a volume the
  // user chose since; a failed set keeps it for the next try. Returns the
  // number of entries dropped.
  std::size_t put_back_leftovers(std::span<const AppStreamVolume> streams,
                                 const std::function<bool(const AppStreamVolume&, float)>& set_volume);

 private:
  void save_locked();

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;  // guards the lists below and the file
  std::vector<LedgerEntry> live_;      // turned down by this run, not yet put back
  std::vector<LedgerEntry> leftover_;  // read at start, not yet put back
};

}  // namespace velm::platform
