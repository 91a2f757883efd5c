/*
 * Checks how a database file is opened, created, upgraded or refused, and then the migration
 * runner, the error texts and the binding of statement parameters. SQLite's user_version links the
 * opening tests: it decides which scripts run, and a file with a higher number than the program
 * knows is turned away. Most tests prepare a file through a raw connection, open it with the
 * store, and inspect the result through another raw connection. The migration tests call the
 * runner directly, to make it fail at a chosen point.
 */
#include "schema.h"
#include "test_support.h"

#include <velm/velm-store/store.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velm::store {
namespace {

using fixture::RawDb;
using fixture::StoreTest;
using fixture::TempDir;

TEST(StoreOpen, NewFileInMissingFolderGetsTheWholeSchema) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "velm.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  {
    // Foreign key enforcement is a setting of each connection, so it has to be asked here; the
    // version and the WAL mode checked below are stored in the file and show on any connection.
    auto conn = (*store)->lock();
    auto fk = conn->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk && *fk->next());
    EXPECT_EQ(fk->int64(0), 1);
  }
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "4");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                       "ORDER BY name)"),
            "glossary,meetings,segments,settings");
  // The name filter drops the indexes that SQLite creates by itself for key and unique
  // constraints.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "glossary_unique_source,meetings_account,meetings_live,meetings_started_at,segments_by_id,"
            "segments_final_by_start,segments_pending");
}

TEST(StoreOpen, FolderThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  // A plain file stands where a folder is needed, so creating the path must fail.
  std::ofstream(dir.path() / "file") << "x";
  auto store = Store::open(dir.path() / "file" / "sub" / "velm.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, StoreError::Kind::io);
  EXPECT_EQ(store_error_display(store.error()).rfind("io: ", 0), 0u);
}

TEST(StoreOpen, VersionOneFileIsUpgradedWithDefaultsForOldRows) {
  TempDir dir;
  auto path = dir.path() / "velm.db";
  {
    RawDb raw(path);
    // Builds a version 1 file by hand: the first script, then its number, so that opening it
    // starts with the second script. The INSERT below gives values by position and fits only the
    // columns of that version.
    raw.exec(std::string(kMigrations[0]));
    raw.exec("PRAGMA user_version = 1");
    raw.exec("INSERT INTO meetings VALUES ('m1', 't', 'Zoom', 5, 10, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 2, NULL)");
    raw.exec("INSERT INTO segments VALUES ('m1', 0, '{}')");
    raw.exec("INSERT INTO segments VALUES ('m1', 1, 'not JSON')");  // indexed without failing
  }
  ASSERT_TRUE(Store::open(path).has_value());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "4");
  // quote() turns NULL into visible text; without it one NULL would make the whole joined string
  // NULL. The old segment `{}` has no id to index, hence the NULL in `segment_id` below.
  EXPECT_EQ(raw.scalar("SELECT status || ',' || updated_at || ',' || header_ver || ',' || header_synced_ver || ',' || "
                       "summary_state || ',' || quote(summary_error) FROM meetings"),
            "ended,0,1,0,none,NULL");
  EXPECT_EQ(raw.scalar("SELECT ver || ',' || synced_ver || ',' || quote(segment_id) FROM segments WHERE seq = 0"),
            "1,1,NULL");
}

TEST(StoreOpen, CurrentVersionRunsNoScript) {
  TempDir dir;
  auto path = dir.path() / "velm.db";
  { RawDb(path).exec("PRAGMA user_version = 4"); }
  ASSERT_TRUE(Store::open(path).has_value());
  // The file was stamped 4 without a single table, and it stays empty: the number alone decides,
  // and the tables are not looked at.
  EXPECT_EQ(RawDb(path).scalar("SELECT count(*) FROM sqlite_master"), "0");
}

TEST(StoreOpen, UnusableFilesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string content;  // empty: a database at version 7
    StoreError::Kind kind;
    const char* message_part;
  };
  const Case cases[] = {
      {"newer schema", "", StoreError::Kind::io, "schema version 7 is newer than this program supports (4)"},
      {"not a database", std::string(8192, 'x'), StoreError::Kind::sqlite, "not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "velm.db";
    if (c.content.empty()) {
      RawDb raw(path);
      raw.exec("CREATE TABLE future(x); PRAGMA user_version = 7");
    } else {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    // Taken once the raw connection or stream above is closed, so its bytes are final.
    const std::string before = fixture::read_file(path);
    auto store = Store::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, c.kind);
    EXPECT_NE(store_error_display(store.error()).find(c.message_part), std::string::npos)
        << store_error_display(store.error());
    // Switching to WAL mode changes the file's header, so a refusal has to come before that switch
    // for the bytes to stay equal.
    EXPECT_EQ(fixture::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  }
}

// Opens the file without Store::open, so no script has run and the test can call the runner
// itself.
std::unique_ptr<Connection> raw_connection(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return std::make_unique<Connection>(db);
}

TEST(StoreMigrations, FailingScriptLeavesNoChangeAndKeepsEarlierVersions) {
  TempDir dir;
  auto path = dir.path() / "velm.db";
  // The second script creates b and then fails, because a exists. Only a and version 1 may remain,
  // which shows that b was rolled back while the first script stayed committed.
  const std::string_view scripts[] = {"CREATE TABLE a(x)", "CREATE TABLE b(x); CREATE TABLE a(y)"};
  {
    auto conn = raw_connection(path);
    auto done = run_migrations(*conn, scripts);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, StoreError::Kind::sqlite);
    EXPECT_NE(done.error().message.find("already exists"), std::string::npos);
    EXPECT_FALSE(conn->in_transaction());
  }
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM sqlite_master"), "a");
}

int deny_version(void* target, int action, const char* name, const char* value, const char*, const char*) {
  if (action == SQLITE_PRAGMA && std::string_view(name) == "user_version" && value != nullptr &&
      std::string_view(value) == *static_cast<std::string*>(target)) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// A process that dies right when a script's version is to be recorded must
// not leave the script applied but uncounted: the next start would re-run
// it, fail on its duplicate columns, and never start again.
TEST(StoreMigrations, InterruptedVersionRecordDoesNotBlockTheNextStart) {
  TempDir dir;
  auto path = dir.path() / "velm.db";
  {
    auto conn = raw_connection(path);
    // Version 1 can be recorded, 2 cannot, so the runner stops after the second script's changes
    // but before they are counted. The authorizer belongs to this connection and does not affect
    // the store opened afterwards.
    std::string target = "2";
    sqlite3_set_authorizer(conn->handle(), deny_version, &target);
    ASSERT_FALSE(run_migrations(*conn, kMigrations).has_value());
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store_error_display(store.error());
  EXPECT_EQ(RawDb(path).scalar("PRAGMA user_version"), "4");
}

TEST(StoreErrors, DisplayAndCodes) {
  struct Case {
    StoreError error;
    const char* display;
    const char* code;
    const char* debug;
  };
  // Only the not found and invalid kinds have codes of their own; the other three share
  // "store.io", and the message is what tells them apart.
  const Case cases[] = {
      {StoreError::not_found("meeting m1"), "not found: meeting m1", "not_found", "NotFound(meeting m1)"},
      {StoreError::invalid("glossary source is empty"), "invalid input: glossary source is empty",
       "invalid_argument", "Invalid(glossary source is empty)"},
      {StoreError::sqlite("database is locked", 5, 5), "sqlite: database is locked", "store.io",
       "Sqlite(database is locked)"},
      {StoreError::serialization("trailing characters"), "serialization: trailing characters", "store.io",
       "Serialization(trailing characters)"},
      {StoreError::io("permission denied"), "io: permission denied", "store.io", "Io(permission denied)"},
  };
  for (const auto& c : cases) {
    auto reply = store_error_to_app_error(c.error);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.display);
    EXPECT_EQ(store_error_debug(c.error), c.debug);
  }
}

TEST_F(StoreTest, WrongParameterCountFailsBeforeRunning) {
  auto conn = store->lock();
  auto statement = conn->prepare("INSERT INTO settings(key, value) VALUES (?1, ?2)");
  ASSERT_TRUE(statement.has_value());
  // SQLite itself would treat the unbound second parameter as NULL, so the count has to be checked
  // before the statement runs.
  statement->bind_all(std::string_view("only-one"));
  auto done = statement->run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(RawDb(db_path()).scalar("SELECT count(*) FROM settings"), "0");
  // SQLite compiles just the first statement of a text, so a second one is refused rather than
  // silently skipped.
  EXPECT_FALSE(conn->prepare("SELECT 1; SELECT 2").has_value());
}

TEST_F(StoreTest, EmptyValuesBindAsEmptyNotNull) {
  auto conn = store->lock();
  auto statement = conn->prepare("SELECT typeof(?1) || ',' || length(?1) || ',' || typeof(?2) || ',' || length(?2)");
  ASSERT_TRUE(statement.has_value());
  // A default string_view has a null data pointer, and an empty vector may have one too. SQLite
  // binds a null pointer as NULL, which would show up here as type "null" and no length.
  statement->bind_all(std::string_view(), std::vector<std::byte>());
  ASSERT_EQ(statement->next(), true);
  EXPECT_EQ(statement->text(0), "text,0,blob,0");
}

}  // namespace
}  // namespace velm::store
