/*
 * Turns a StoreError into display text, debug text and a reply code, and tells from its kind and
 * SQLite result code whether the store is refusing writes.
 */
#include <velm/velm-store/error.h>

#include <sqlite3.h>

namespace velm::store {
namespace {

std::string_view prefix(StoreError::Kind kind) {
  // With no default case, a compiler can warn when a new kind is left out; the empty string is for
  // values outside the enum.
  switch (kind) {
    case StoreError::Kind::sqlite: return "sqlite: ";
    case StoreError::Kind::serialization: return "serialization: ";
    case StoreError::Kind::io: return "io: ";
    case StoreError::Kind::not_found: return "not found: ";
    case StoreError::Kind::invalid: return "invalid input: ";
  }
  return "";
}

std::string_view variant_name(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::sqlite: return "Sqlite";
    case StoreError::Kind::serialization: return "Serialization";
    case StoreError::Kind::io: return "Io";
    case StoreError::Kind::not_found: return "NotFound";
    case StoreError::Kind::invalid: return "Invalid";
  }
  return "";
}

}  // namespace

std::string store_error_display(const StoreError& error) {
  std::string text(prefix(error.kind));
  text += error.message;
  return text;
}

// A not_found error for "meeting a" reads NotFound(meeting a) here and "not found: meeting a" in
// the display form.
std::string store_error_debug(const StoreError& error) {
  std::string text(variant_name(error.kind));
  text += '(';
  text += error.message;
  text += ')';
  return text;
}

bool store_refuses_writes(const StoreError& error) {
  if (error.kind == StoreError::Kind::io) return true;
  if (error.kind != StoreError::Kind::sqlite) return false;
  // The mask gives the primary code: SQLITE_IOERR_WRITE, 778, becomes 10, SQLITE_IOERR. A broken
  // constraint concerns one statement and gives false.
  switch (error.result_code & 0xff) {  // some paths keep the extended code here
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN: return true;
    default: return false;
  }
}

std::string_view store_error_code(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::not_found: return "not_found";
    case StoreError::Kind::invalid: return "invalid_argument";
    // The sqlite, serialization and io kinds share this code; the message still tells them apart.
    default: return "store.io";
  }
}

StoreErrorReply store_error_to_app_error(StoreError error) {
  return {std::string(store_error_code(error)), store_error_display(error)};
}

}  // namespace velm::store
