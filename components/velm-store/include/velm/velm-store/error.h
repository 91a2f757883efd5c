#pragma once
// The error of every store operation, with its display texts and the code
// under which it reaches the front-end.

#include <string>
#include <string_view>

namespace velm::store {

struct StoreError {
  enum class Kind : unsigned char {
    sqlite,         // a database error or a misuse caught by the database layer
    serialization,  // a stored JSON text that does not read, or a writer failure
    io,             // a file-system failure, e.g. creating the data folder
    not_found,      // what is missing, e.g. "meeting " + id
    invalid,        // what is wrong with an input
  };

  Kind kind = Kind::sqlite;
  std::string message;  // the payload text behind the display prefix
  int result_code = 0;  // SQLite's primary result code (sqlite only; 0 for a misuse)
  int extended_code = 0;  // SQLite's extended result code (sqlite only)

  static StoreError sqlite(std::string message, int code = 0, int extended = 0) {
    return {Kind::sqlite, std::move(message), code, extended};
  }
  static StoreError serialization(std::string message) { return {Kind::serialization, std::move(message)}; }
  static StoreError io(std::string message) { return {Kind::io, std::move(message)}; }
  static StoreError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
  static StoreError invalid(std::string message) { return {Kind::invalid, std::move(message)}; }

  bool operator==(const StoreError&) const = default;
};

// "sqlite: ...", "serialization: ...", "io: ...", "not found: ...", "invalid input: ...".
std::string store_error_display(const StoreError& error);

// Variant name with the payload in parentheses, e.g. NotFound("meeting x").
std::string store_error_debug(const StoreError& error);

// Whether the database refused the write as a whole (a full disk, an I/O
// failure, a read-only or locked file) rather than what was written: the
// same write may succeed once the database accepts writes again.
bool store_refuses_writes(const StoreError& error);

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
