/*
 * Wraps one SQLite handle and its prepared statements in calls that return errors as values.
 * Connection::prepare hands out a Statement, the bind functions fill its parameters, next steps
 * through its rows and run drains it. The first failed bind or column read is kept in the
 * statement, so a caller can read a whole row and check error() once afterwards. Statements are
 * cached by their SQL text and go back to the cache on destruction, so none may outlive its
 * connection. Transaction groups several statements and rolls back on destruction if no commit
 * succeeded and SQLite still has it open.
 */
#include <velm/velm-store/connection.h>

#include <sqlite3.h>

#include <limits>

namespace velm::store {
namespace {

// SQLite binds NULL for a null pointer, which an empty view or vector may
// hold: binding this address instead keeps an empty value empty.
constexpr char kEmpty[1] = {};

StoreError misuse(std::string text) { return StoreError::sqlite(std::move(text)); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// The source gives up its handle, so that just one destructor resets or finalizes the statement.
Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), cached_(other.cached_), error_(std::move(other.error_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The reset ends the statement's read and makes it no longer busy, so prepare can hand it out
  // again. A reset alone keeps the old parameter values, hence the separate clearing.
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::fail_bind(int rc) {
  // The first error wins, since later ones are often its consequences. The low byte of rc is the
  // primary code: SQLITE_IOERR_READ, 266, is kept as 10, SQLITE_IOERR.
  if (rc != SQLITE_OK && !error_) {
    sqlite3* db = sqlite3_db_handle(stmt_);
    error_ = StoreError::sqlite(sqlite3_errmsg(db), rc & 0xff, sqlite3_extended_errcode(db));
  }
}

// SQLite treats a parameter that was never bound as NULL, so a missing value would go unnoticed
// without this check.
void Statement::check_parameter_count(int count) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (count != expected && !error_) {
    error_ = misuse("wrong number of parameters: " + std::to_string(count) + " given, " +
                    std::to_string(expected) + " expected");
  }
}

void Statement::bind(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not live until the statement is
  // stepped.
  fail_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind(int index, std::int64_t value) { fail_bind(sqlite3_bind_int64(stmt_, index, value)); }
void Statement::bind(int index, double value) { fail_bind(sqlite3_bind_double(stmt_, index, value)); }
void Statement::bind(int index, std::nullptr_t) { fail_bind(sqlite3_bind_null(stmt_, index)); }
void Statement::bind(int index, const std::vector<std::byte>& blob) {
  const void* data = blob.data() != nullptr ? static_cast<const void*>(blob.data()) : kEmpty;
  fail_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}
void Statement::bind(int index, const SqlValue& value) {
  // The type held by the variant picks the bind overload.
  std::visit([&](const auto& v) { bind(index, v); }, value);
}

// True means a row can be read, false that the statement is done. An error kept from a bind or
// from reading the previous row is returned before the database is touched.
std::expected<bool, StoreError> Statement::next() {
  if (error_) return std::unexpected(*error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  error_ = StoreError::sqlite(sqlite3_errmsg(db), rc & 0xff, sqlite3_extended_errcode(db));
  return std::unexpected(*error_);
}

// Rows are stepped over and dropped. The result is the row count of the connection's latest
// INSERT, UPDATE or DELETE, so after a statement of another sort, such as BEGIN, it says nothing
// about that statement.
std::expected<int, StoreError> Statement::run() {
  for (;;) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The type is checked before the value is fetched, because SQLite would otherwise convert
// silently, for example the text "12" to the integer 12. On a mismatch the readers return an empty
// or zero value and the error waits in error_.
bool Statement::expect_type(int column, int type, bool null_ok) {
  int actual = sqlite3_column_type(stmt_, column);
  if (actual == type || (null_ok && actual == SQLITE_NULL)) return true;
  if (!error_) {
    error_ = misuse(std::string("invalid column type ") + type_name(actual) + " at index " + std::to_string(column) +
                    ", name " + sqlite3_column_name(stmt_, column));
  }
  return false;
}

// The view points into SQLite's memory and ends with the next step or reset. The text is fetched
// before its byte count, so that the count is that of the UTF-8 form.
std::string_view Statement::text_view(int column) {
  if (!expect_type(column, SQLITE_TEXT, false)) return {};
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string Statement::text(int column) { return std::string(text_view(column)); }

std::optional<std::string> Statement::optional_text(int column) {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::int64(int column) {
  if (!expect_type(column, SQLITE_INTEGER, false)) return 0;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::uint32_t Statement::uint32(int column) {
  std::int64_t value = int64(column);
  // Both -1 and 4294967296 give 0 with an error. If int64 already failed, its 0 passes this test
  // and its own error stays.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    if (!error_) error_ = misuse("integral value " + std::to_string(value) + " out of range at index " + std::to_string(column));
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

bool Statement::boolean(int column) { return int64(column) != 0; }

// For parameter lists built at run time: values[0] goes to ?1, values[1] to ?2 and so on. The
// count is compared before anything is bound.
std::expected<void, StoreError> bind_values(Statement& statement, const std::vector<SqlValue>& values) {
  if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(statement.handle())) {
    return std::unexpected(misuse("wrong number of parameters: " + std::to_string(values.size()) + " given, " +
                                  std::to_string(sqlite3_bind_parameter_count(statement.handle())) + " expected"));
  }
  for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
  if (statement.error()) return std::unexpected(*statement.error());
  return {};
}

Connection::~Connection() {
  // Cached statements are owned here, so they are finalized before the handle is closed.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

StoreError Connection::last_error() const {
  return StoreError::sqlite(sqlite3_errmsg(db_), sqlite3_errcode(db_), sqlite3_extended_errcode(db_));
}

// Autocommit is off from BEGIN until the transaction ends, also when SQLite ends it by itself
// after a serious error.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  // A cached statement still stepping (a nested use of the same SQL) is left
  // alone; the nested use gets a statement of its own.
  bool cache = it == cache_.end();
  if (!cache && sqlite3_stmt_busy(it->second) == 0) return Statement(it->second, true);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (stmt == nullptr) return std::unexpected(misuse("no statement in the SQL text"));
  // SQLite compiles just the first statement and points tail at the rest. "SELECT 1; " passes,
  // while "SELECT 1; SELECT 2" is refused, and so is a trailing SQL comment.
  for (; tail != sql.data() + sql.size(); ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      sqlite3_finalize(stmt);
      return std::unexpected(misuse("multiple statements provided"));
    }
  }
  if (!cache) return Statement(stmt, false);
  // The key is a copy, so the caller's SQL text may go away. Text that failed a check above never
  // gets into the cache.
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt, true);
}

std::expected<void, StoreError> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StoreError error = StoreError::sqlite(message != nullptr ? message : sqlite3_errstr(rc), rc & 0xff,
                                        sqlite3_extended_errcode(db_));
  // SQLite allocated the message, so it is freed once the error holds the text.
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<int, StoreError> Connection::execute_with_text(std::string_view sql, std::string_view value) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(value);
  return statement->run();
}

std::expected<Transaction, StoreError> Transaction::begin(Connection& connection) {
  // A deferred transaction takes no lock until its first read or write, so a busy database shows
  // up at a later statement and not here.
  auto statement = connection.prepare("BEGIN DEFERRED");
  if (!statement) return std::unexpected(statement.error());
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return Transaction(connection);
}

std::expected<void, StoreError> Transaction::commit() {
  Connection* connection = connection_;
  auto statement = connection->prepare("COMMIT");
  if (!statement) return std::unexpected(statement.error());
  auto done = statement->run();
  if (!done) return std::unexpected(done.error());  // the destructor rolls back
  connection_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // SQLite may have rolled back by itself, for example on a full disk, and a second ROLLBACK would
  // then fail.
  if (connection_ != nullptr && connection_->in_transaction()) {
    (void)connection_->exec("ROLLBACK");
  }
}

}  // namespace velm::store
