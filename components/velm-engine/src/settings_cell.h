// The settings in force and their stored copy.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "guarded.h"
#include "velm/shared-types/session_view.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

class SettingsCell {
 public:
  SettingsCell(Settings initial, std::shared_ptr<store::Store> store);

  [[nodiscard]] Settings current();
  // Saves `settings` and makes them current; returns the previous ones.
  // Both happen under one lock: two changes at once cannot leave the
  // database and memory holding different records.
  std::expected<Settings, CodedError> replace(const Settings& settings);
  // Saves the current settings as `change` alters them and makes them
  // current, under the same one lock; returns the new settings.
  template <class F>
  std::expected<Settings, CodedError> edit(F&& change) {
    auto current = settings_.lock();
    Settings changed = *current;
    std::forward<F>(change)(changed);
    if (auto saved = save(changed); !saved) return std::unexpected(std::move(saved.error()));
    return *current = std::move(changed);
  }

 private:
  std::expected<void, CodedError> save(const Settings& settings);

  std::shared_ptr<store::Store> store_;
  Guarded<Settings> settings_;
};

}  // namespace velm::engine
