#pragma once
// The error of every store operation, with its display texts and the code
// under which it reaches the front-end.

#include <string>
#include <string_view>

namespace velm::store {

struct StoreError {
  enum class Kind : unsigned char {
    Sqlite,         // a database error or a misuse caught by the database layer
    Serialization,  // a stored JSON text that does not read, or a writer failure
    Io,             // a file-system failure, e.g. creating the data folder
    NotFound,       // what is missing, e.g. "meeting " + id
    Invalid,        // what is wrong with an input
  };

  Kind kind = Kind::Sqlite;
  std::string message;  // the payload text behind the display prefix
  int result_code = 0;  // SQLite's primary result code (Sqlite only; 0 for a misuse)
  int extended_code = 0;  // SQLite's extended result code (Sqlite only)

  static StoreError sqlite(std::string message, int code = 0, int extended = 0) {
    return {Kind::Sqlite, std::move(message), code, extended};
  }
  static StoreError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static StoreError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static StoreError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static StoreError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  bool operator==(const StoreError&) const = default;
};

// "sqlite: ...", "serialization: ...", "io: ...", "not found: ...", "invalid input: ...".
std::string store_error_display(const StoreError& error);

// Variant name with the payload in parentheses, e.g. NotFound("meeting x").
std::string store_error_debug(const StoreError& error);

// The AppError code: "not_found", "invalid_argument" or "store.io".
std::string_view store_error_code(const StoreError& error);

// The {code, message} pair that the IPC layer sends as its AppError; the
// message is the complete display text.
struct StoreErrorReply {
  std::string code;
  std::string message;
};
StoreErrorReply store_error_to_app_error(StoreError error);

}  // namespace velm::store
