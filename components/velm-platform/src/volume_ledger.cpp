/*
 * Keeps a record of app volumes so that they can be put back, even by a later run. Entries start
 * in the live list, and retiring one moves it to the leftovers. Both lists are saved together, and
 * the constructor loads whatever the file holds as leftovers. put_back_leftovers then matches
 * these against current streams and drops the ones it has settled. One mutex guards both lists,
 * and each change is saved before the lock is released.
 */
#include "velm/velm-platform/volume_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <boost/json.hpp>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"

namespace velm::platform {
namespace {

spdlog::logger& mute_log() {
  static const auto log = velm::log::logger("velm_platform::mute");
  return *log;
}

void append_entries(json::ArrayWriter& array, std::span<const LedgerEntry> entries) {
  for (const LedgerEntry& entry : entries) {
    auto object = array.object();
    object.string("exe", entry.exe);
    object.string("instance_id", entry.instance_id);
    object.f32("volume", entry.volume);
    object.close();
  }
}

// Writes the whole file through a temporary file in the same folder, flushed
// to disk before it replaces the old one.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = std::filesystem::path(path).concat(".tmp");
  {
    // The inner scope closes the stream before the file is reopened for fsync and renamed. The
    // explicit flush makes buffered write errors show up in the check below, while the old ledger
    // is still untouched.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
    file.flush();
    if (!file) return std::unexpected("writing " + temporary.string());
  }
  if (const int fd = ::open(temporary.c_str(), O_RDONLY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  // Because the temporary file sits in the same folder, the rename swaps it in as one step, and a
  // reader finds either the old ledger or the new one. The error_code overload reports failure
  // without throwing.
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace

bool is_ducked_volume(float volume) { return std::abs(volume - kDuckedVolume) <= kDuckedTolerance; }

// Changes only the bytes A to Z, whatever the locale: 'C' - 'A' + 'a' gives 'c'. Bytes of
// non-ASCII UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Live entries come first, then leftovers, in one array with nothing to tell them apart. The next
// run needs no distinction, since it loads them all as leftovers.
std::string write_ledger(std::span<const LedgerEntry> live, std::span<const LedgerEntry> leftover) {
  std::string out;
  json::ArrayWriter array(out);
  append_entries(array, live);
  append_entries(array, leftover);
  array.close();
  return out;
}

// All or nothing: one bad element returns an error and discards the entries already read, so the
// caller never gets a partial list.
std::expected<std::vector<LedgerEntry>, std::string> read_ledger(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_array()) return std::unexpected("invalid type: " + json::describe(*value) + ", expected a sequence");
  std::vector<LedgerEntry> entries;
  for (const boost::json::value& element : value->get_array()) {
    LedgerEntry entry;
    using json::field;
    auto read = json::read_record(element, "Entry",
                                  {field<json::read_string>("exe", entry.exe),
                                   field<json::read_string>("instance_id", entry.instance_id),
                                   field<json::read_f32>("volume", entry.volume)});
    if (!read) return std::unexpected(read.error().message);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Without a path the ledger works in memory only. A file that can't be opened or parsed leaves the
// leftovers empty and does not stop construction.
Ledger::Ledger(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  if (!path_) return;
  std::ifstream file(*path_, std::ios::binary);
  if (!file) return;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (auto entries = read_ledger(text)) leftover_ = std::move(*entries);
  if (!leftover_.empty()) {
    velm::log::info(mute_log(), "meeting app volumes to put back from last run",
                    velm::log::kv("count", leftover_.size()));
  }
}

void Ledger::add(LedgerEntry entry) {
  const std::lock_guard lock(mutex_);
  live_.push_back(std::move(entry));
  save_locked();
}

// Erases every live entry with this id, including duplicates, since add does not check for them.
// Leftovers with the same id stay.
void Ledger::remove(std::string_view instance_id) {
  const std::lock_guard lock(mutex_);
  std::erase_if(live_, [&](const LedgerEntry& entry) { return entry.instance_id == instance_id; });
  save_locked();
}

void Ledger::retire(std::string_view instance_id) {
  const std::lock_guard lock(mutex_);
  // Entries to keep move to the front and the returned range covers the rest. With ids a, b, c and
  // b retired, live_ becomes a, c, b and the range holds b. Its entries must be moved out before
  // the erase, and both lists keep their order.
  const auto retired = std::ranges::stable_partition(live_, [&](const LedgerEntry& entry) { return entry.instance_id != instance_id; });
  leftover_.insert(leftover_.end(), std::make_move_iterator(retired.begin()), std::make_move_iterator(retired.end()));
  live_.erase(retired.begin(), retired.end());
  save_locked();
}

std::vector<LedgerEntry> Ledger::live() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

std::vector<LedgerEntry> Ledger::leftover() const {
  const std::lock_guard lock(mutex_);
  return leftover_;
}

// Returns how many leftovers were settled, which includes those whose stream no longer has the
// ducked volume. The lock is held while set_volume runs, so other threads using the ledger wait
// for it.
std::size_t Ledger::put_back_leftovers(std::span<const AppStreamVolume> streams,
                                       const std::function<bool(const AppStreamVolume&, float)>& set_volume) {
  const std::lock_guard lock(mutex_);
  const std::size_t before = leftover_.size();
  // An entry with no matching stream, or whose set_volume calls all failed, stays for a later
  // call. The loop does not stop at the first match, because one app can own several streams that
  // each need their volume back.
  std::erase_if(leftover_, [&](const LedgerEntry& entry) {
    bool settled = false;
    for (const AppStreamVolume& stream : streams) {
      // An entry without a name matches only its own stream: any app at
      // about 1 % must not get another app's (possibly loud) volume.
      const bool same_app = !entry.exe.empty() && ascii_lower(stream.exe) == entry.exe;
      if (!same_app && stream.instance_id != entry.instance_id) continue;
      if (!is_ducked_volume(stream.volume)) {
        settled = true;  // the user set another volume since; nothing to put back
      } else if (set_volume(stream, entry.volume)) {
        settled = true;
      }
    }
    return settled;
  });
  const std::size_t restored = before - leftover_.size();
  if (restored > 0) {
    velm::log::info(mute_log(), "put back meeting app volumes from last run", velm::log::kv("restored", restored));
    save_locked();
  }
  return restored;
}

// The caller must hold mutex_, since both lists are read here. When both are empty the file is
// removed, and a file that is already absent counts as success. A failed save is only logged, and
// the lists in memory keep the change.
void Ledger::save_locked() {
  if (!path_) return;
  std::expected<void, std::string> saved;
  if (live_.empty() && leftover_.empty()) {
    std::error_code error;
    std::filesystem::remove(*path_, error);
    if (error) saved = std::unexpected(error.message());
  } else {
    saved = replace_file(*path_, write_ledger(live_, leftover_));
  }
  if (!saved) {
    velm::log::warn(mute_log(), "could not save the meeting app volume ledger", velm::log::kv("error", saved.error()));
  }
}

}  // namespace velm::platform
