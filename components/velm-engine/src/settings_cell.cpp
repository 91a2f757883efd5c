/*
 * Stores changed settings before they replace the ones in memory, so a save that fails returns its
 * error and leaves the current settings in force.
 */
#include "settings_cell.h"

#include <utility>

#include "common.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine {

SettingsCell::SettingsCell(Settings initial, std::shared_ptr<store::Store> store)
    : store_(std::move(store)), settings_(std::move(initial)) {}

Settings SettingsCell::current() { return *settings_.lock(); }

std::expected<Settings, CodedError> SettingsCell::replace(const Settings& settings) {
  auto current = settings_.lock();
  return save_and_swap(*current, settings);
}

// The caller must already hold the settings lock, because `current` refers to the guarded value.
std::expected<Settings, CodedError> SettingsCell::save_and_swap(Settings& current, Settings changed) {
  if (auto saved = store::save_settings(*store_, changed); !saved) {
    return std::unexpected(coded_error(std::move(saved.error())));
  }
  return std::exchange(current, std::move(changed));
}

}  // namespace velm::engine
