#include "schema.h"
#include "sql.h"

#include <velm/velm-store/store.h>

#include <sqlite3.h>

#include <system_error>

namespace velm::store {
namespace {

// Shared by Store::open and run_migrations, so a refusal reads the same whichever check catches
// it.
StoreError newer_schema(int version, int known) {
  return StoreError::io("database schema version " + std::to_string(version) +
                        " is newer than this program supports (" + std::to_string(known) + ")");
}

}  // namespace

// A script's place in the array is its version: index 0 makes version 1. A database that has
// passed a version does not run that script again, so schema changes belong in a new script at the
// end, not in an old one. kSchemaVersion has to keep up with the count, or Store::open would
// refuse a database it had just migrated. Columns added as NOT NULL carry a default because SQLite
// demands one for ALTER TABLE. SQLite uses an expression index when a query repeats the same
// expression, which is why the last script builds its columns from shared macros.
const std::array<std::string_view, 4> kMigrations = {
    R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  app_name TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  languages TEXT NOT NULL,
  speaker_count INTEGER NOT NULL,
  recap TEXT
);
CREATE INDEX meetings_started_at ON meetings(started_at DESC);
CREATE TABLE segments (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (meeting_id, seq)
);
CREATE TABLE glossary (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  target TEXT,
  mode TEXT NOT NULL,
  scope TEXT NOT NULL,
  source_lang TEXT NOT NULL,
  target_lang TEXT NOT NULL,
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit INTEGER,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX glossary_unique_source ON glossary(source COLLATE NOCASE, source_lang, target_lang, scope);
)sql",
    R"sql(
ALTER TABLE meetings ADD COLUMN status TEXT NOT NULL DEFAULT 'ended';
ALTER TABLE meetings ADD COLUMN ended_at INTEGER;
ALTER TABLE meetings ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN account_id TEXT;
ALTER TABLE meetings ADD COLUMN header_ver INTEGER NOT NULL DEFAULT 1;
ALTER TABLE meetings ADD COLUMN header_synced_ver INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN summary_state TEXT NOT NULL DEFAULT 'none';
ALTER TABLE meetings ADD COLUMN summary TEXT;
CREATE INDEX meetings_account ON meetings(account_id, started_at) WHERE account_id IS NOT NULL;
CREATE INDEX meetings_live ON meetings(status) WHERE status = 'live';
ALTER TABLE segments ADD COLUMN segment_id TEXT;
ALTER TABLE segments ADD COLUMN ver INTEGER NOT NULL DEFAULT 1;
ALTER TABLE segments ADD COLUMN synced_ver INTEGER NOT NULL DEFAULT 1;
CREATE UNIQUE INDEX segments_by_id ON segments(meeting_id, segment_id) WHERE segment_id IS NOT NULL;
CREATE INDEX segments_pending ON segments(meeting_id, seq) WHERE ver > synced_ver;
)sql",
    R"sql(
ALTER TABLE meetings ADD COLUMN summary_error TEXT;
)sql",
    // The transcript page counts and orders a meeting's final lines from
    // here instead of reading every line's JSON.
    "CREATE INDEX segments_final_by_start ON segments(meeting_id, " VELM_FINAL_LINE ", " VELM_LINE_START ", seq);",
};

// A new, empty database reports 0. SQLite reads the file header for this, so a file that is not a
// database fails here.
std::expected<int, StoreError> read_user_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::sqlite("query returned no rows"));
  auto version = statement->int64(0);
  if (statement->error()) return std::unexpected(*statement->error());
  return static_cast<int>(version);
}

std::expected<void, StoreError> run_migrations(Connection& connection, std::span<const std::string_view> migrations) {
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  const int known = static_cast<int>(migrations.size());
  if (*version > known) {
    return std::unexpected(newer_schema(*version, known));
  }
  // Starts at the first missing script; a negative version counts as 0. With version 2 and four
  // scripts, i runs over 3 and 4 and takes indexes 2 and 3. At version 4 the loop does not run.
  for (int i = std::max(*version, 0) + 1; i <= known; ++i) {
    // The version is raised inside the script's own transaction: a crash
    // after the commit can never leave an applied script uncounted.
    std::string batch = "BEGIN; ";
    batch += migrations[static_cast<std::size_t>(i - 1)];
    batch += "; PRAGMA user_version = " + std::to_string(i) + "; COMMIT;";
    if (auto done = connection.exec(batch); !done) {
      // A failed statement stops the batch and can leave the transaction open, but SQLite ends it
      // by itself on some errors, hence the test. The rollback's own result is dropped so that the
      // caller sees the first error. Scripts committed earlier stay, and the next run goes on
      // after them.
      if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
      return std::unexpected(done.error());
    }
  }
  return {};
}

std::expected<std::shared_ptr<Store>, StoreError> Store::open(const std::filesystem::path& path) {
  std::error_code ec;
  // A bare file name has no parent folder to create. Folders that already exist are not an error.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(StoreError::io(ec.message()));
  }
  sqlite3* db = nullptr;
  // NOMUTEX switches off SQLite's own lock on the connection, so two threads must not use this
  // handle at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The connection owns the handle from here; it closes it on every failure.
  auto connection = std::make_unique<Connection>(db);
  if (rc != SQLITE_OK) return std::unexpected(connection->last_error());
  sqlite3_extended_result_codes(db, 1);
  // Makes SQLite wait up to 5 seconds for another connection's lock before it reports busy. It is
  // set before the version read so that the read waits too.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return std::unexpected(connection->last_error());

  // The version is checked before anything writes to the file, so a file
  // that is not a database or is too new is left exactly as it was.
  auto version = read_user_version(*connection);
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) {
    return std::unexpected(newer_schema(*version, kSchemaVersion));
  }
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
    auto statement = connection->prepare(pragma);
    if (!statement) return std::unexpected(statement.error());
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
  }
  if (auto done = run_migrations(*connection, kMigrations); !done) return std::unexpected(done.error());
  return std::make_shared<Store>(std::move(connection));
}

}  // namespace velm::store
