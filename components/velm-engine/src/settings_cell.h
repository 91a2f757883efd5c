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
  // The same for the current settings as `edit` changes them.
  template <class Edit>
  std::expected<Settings, CodedError> change(Edit&& edit) {
    auto current = settings_.lock();
    Settings changed = *current;
    std::forward<Edit>(edit)(changed);
    return save_and_swap(*current, std::move(changed));
  }

 private:
  std::expected<Settings, CodedError> save_and_swap(Settings& current, Settings changed);

  std::shared_ptr<store::Store> store_;
  Guarded<Settings> settings_;
};

}  // namespace velm::engine
