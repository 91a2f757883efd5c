#pragma once
// The one SQLite connection of the program, its prepared statements and
// transactions. Everything here is used only while the store's lock is held
// (see store.h); nothing in this header locks.

#include <velm/velm-store/error.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velm::store {

// A dynamic SQL value for bind_values: NULL, integer, real, text or blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::byte>>;

// A prepared statement on the locked connection. Bind and column errors are
// sticky: the first one is kept and returned by the next step, run or error(),
// so call sites read several columns and check once.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positional parameters ?1, ?2, ... An absent optional binds NULL.
  void bind(int index, std::string_view text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::nullptr_t);
  void bind(int index, const std::vector<std::byte>& blob);
  void bind(int index, const SqlValue& value);
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void bind(int index, T value) {
    bind(index, static_cast<std::int64_t>(value));
  }
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }
  // Binds ?1.. in order; fails when the count differs from the statement's.
  template <typename... Args>
  void bind_all(const Args&... args) {
    check_parameter_count(sizeof...(Args));
    int index = 1;
    (bind(index++, args), ...);
  }

  // Advances to the next row: true with a row, false when done.
  std::expected<bool, StoreError> next();
  // Runs to completion; returns the number of rows changed.
  std::expected<int, StoreError> run();

  // Column reads of the current row. A NULL where a value is required, a
  // value of another type or an integer out of range records an sqlite error.
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  std::string_view text_view(int column);  // valid until the next step
  std::int64_t int64(int column);
  std::optional<std::int64_t> optional_int64(int column);
  std::uint32_t uint32(int column);
  bool boolean(int column);
  bool is_null(int column) const;

  // The first sticky error, if any.
  const std::optional<StoreError>& error() const { return error_; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check_parameter_count(int count);
  void fail_bind(int rc);
  bool expect_type(int column, int type, bool null_ok);

  sqlite3_stmt* stmt_;
  bool cached_;
  std::optional<StoreError> error_;
};

// Binds the values in order as ?1..?n; a count that differs from the
// statement's parameters is an error.
std::expected<void, StoreError> bind_values(Statement& statement, const std::vector<SqlValue>& values);

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement, from the connection's cache when it was prepared
  // before. More than one statement in the text is refused.
  std::expected<Statement, StoreError> prepare(std::string_view sql);
  // Runs a batch of statements without parameters (schema, transactions).
  std::expected<void, StoreError> exec(const std::string& sql);
  // Runs an SQL text with exactly one parameter, bound as text to ?1;
  // returns the number of rows changed.
  std::expected<int, StoreError> execute_with_text(std::string_view sql, std::string_view value);

  bool in_transaction() const;
  StoreError last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  // Looks texts up without building a std::string per call.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;  // SQL text -> statement
};

// "BEGIN DEFERRED" .. "COMMIT". Dropped before commit, or after a failed
// commit, it rolls back when the connection is still inside a transaction,
// ignoring a failure of that rollback.
class Transaction {
 public:
  static std::expected<Transaction, StoreError> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, StoreError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace velm::store
