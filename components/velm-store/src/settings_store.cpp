/*
 * Stores the program settings as one JSON text in the settings table and loads them again. Saving
 * replaces the row under kSettingsKey. Loading lays the stored JSON over the defaults, so keys
 * missing from the stored text get their default value. Text that cannot be used is copied to a
 * second key, where a later save does not overwrite it.
 */
#include <velm/velm-store/settings_store.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_read.h>
#include <velm/shared-types/log.h>

#include <boost/json/value.hpp>

namespace velm::store {
namespace {

// The key is the table's primary key, so the first write inserts and later ones replace the value.
// The unreadable copy uses the same statement, so a newer bad text replaces the older one.
constexpr std::string_view kUpsertSql =
    "INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Objects merge key by key; anything else replaces the base whole.
void merge_json(boost::json::value& base, const boost::json::value& patch) {
  // With base {"a":1,"b":{"c":2,"d":3}} and patch {"b":{"c":5}}, the call recurses into b and
  // gives {"a":1,"b":{"c":5,"d":3}}. Keys found in the patch alone are added.
  if (base.is_object() && patch.is_object()) {
    auto& target = base.get_object();
    for (const auto& member : patch.get_object()) {
      if (auto* existing = target.if_contains(member.key())) {
        merge_json(*existing, member.value());
      } else {
        target.emplace(member.key(), member.value());
      }
    }
    return;
  }
  // Arrays are not joined, and a null in the patch replaces the base value too.
  base = patch;
}

// Keeps the text that could not be read and says so once in the log; the
// load itself still goes on with the defaults.
void keep_unreadable(Connection& connection, std::string_view text, std::string_view reason) {
  static const auto log = velm::log::logger("velm_store::settings");
  // Called on the spot so that a failed prepare and a failed run end in one result. A failure to
  // keep the copy is logged beside the reason and not passed to the caller.
  auto kept = [&]() -> std::expected<int, StoreError> {
    auto statement = connection.prepare(kUpsertSql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(kUnreadableSettingsKey, text);
    return statement->run();
  }();
  if (kept) {
    velm::log::warn(*log, "stored settings are unreadable; using defaults", velm::log::kv("error", reason),
                    velm::log::kv("kept_as", kUnreadableSettingsKey));
  } else {
    velm::log::warn(*log, "stored settings are unreadable; using defaults", velm::log::kv("error", reason),
                    velm::log::kv("keep_error", store_error_display(kept.error())));
  }
}

}  // namespace

std::expected<void, StoreError> save_settings(Store& store, const Settings& settings) {
  // The text is built before the lock is taken, which keeps the time under the lock short.
  const std::string text = serialize_settings(settings);
  auto conn = store.lock();
  auto statement = conn->prepare(kUpsertSql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(kSettingsKey, text);
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return {};
}

std::expected<Settings, StoreError> load_settings(Store& store) {
  auto conn = store.lock();
  std::string text;
  {
    auto statement = conn->prepare("SELECT value FROM settings WHERE key = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(kSettingsKey);
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    // No row means that nothing has been saved yet, so the defaults are returned without a
    // warning.
    if (!*row) return default_settings();
    text = statement->text(0);
    if (statement->error()) return std::unexpected(*statement->error());
  }
  auto stored = json::parse(text);
  if (!stored) {
    keep_unreadable(*conn, text, stored.error().message);
    return std::unexpected(StoreError::serialization(stored.error().message));
  }
  // The defaults go through text to get a JSON value to merge into. They must be the base and the
  // stored value the patch; the other way round the defaults would overwrite the user's choices.
  auto merged = json::parse(serialize_settings(default_settings()));
  if (!merged) return std::unexpected(StoreError::serialization(merged.error().message));
  merge_json(*merged, *stored);
  auto settings = deserialize_settings(*merged);
  // This is valid JSON that does not fit the settings. The text as it was stored is kept, not the
  // merged form, and every setting falls back to its default, not just the one that failed.
  if (!settings) {
    keep_unreadable(*conn, text, settings.error().message);
    return default_settings();
  }
  return std::move(*settings);
}

}  // namespace velm::store
