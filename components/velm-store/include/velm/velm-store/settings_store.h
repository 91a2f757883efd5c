#pragma once
// The user's settings as one row of the settings table.

#include <velm/shared-types/settings.h>
#include <velm/velm-store/error.h>

#include <expected>
#include <string_view>

namespace velm::store {

class Store;

// The key of the settings row.
inline constexpr std::string_view kSettingsKey = "settings";
// Where a stored settings text that cannot be read is kept before the next
// save replaces it, so the user's configuration is never lost untraced.
inline constexpr std::string_view kUnreadableSettingsKey = "settings.unreadable";

// Writes the whole record (inserted the first time, replaced afterwards).
std::expected<void, StoreError> save_settings(Store& store, const Settings& settings);

// The stored record completed field by field from the defaults. No row gives
// the defaults; a stored value the strict reader refuses gives the defaults
// in full. A text that is not JSON is a serialization error. Either kind of
// unreadable text is logged once and kept under kUnreadableSettingsKey.
std::expected<Settings, StoreError> load_settings(Store& store);

}  // namespace velm::store
