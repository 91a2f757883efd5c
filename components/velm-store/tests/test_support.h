/*
 * StoreTest ties the helpers together: its set-up opens a store on a file inside its own TempDir,
 * add_meeting and add_line write through the store's functions, and raw() opens a second
 * connection to that file. A derived fixture that overrides SetUp has to call this one before it
 * adds anything. RawDb and LogCapture give back what they took when they go out of scope.
 */
#pragma once
// Shared fixtures of the store tests: a temporary folder per test, a store
// opened the way the program opens it, and raw access to the file.

#include <velm/shared-types/log.h>
#include <velm/velm-store/meetings.h>
#include <velm/velm-store/store.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velm::store::fixture {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velm-store-XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so the pattern must be writable, and
    // it holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code remove_all reports a failed removal without throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw second connection to the same file, for arranging and inspecting
// rows behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
    // Waits up to five seconds for a lock the store holds instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // A copy would close the same handle twice. raw() can still return one by value because it is
  // built directly in the caller's place.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // The message belongs to SQLite, so it is copied before it is freed. Freeing null does
    // nothing.
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    // A failed ASSERT leaves only this function; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }
  // The first column of the first row as text ("NULL" for NULL, "" without rows).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return "";
    }
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // The text pointer is valid only until the statement is finalized, hence the copy.
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline Segment line(std::string id, StreamSide stream, std::uint64_t start_ms,
                    std::optional<std::string> speaker = std::nullopt, Stability stability = Stability::final) {
  Segment s;
  s.id = std::move(id);
  s.stream = stream;
  if (speaker) s.speaker = Speaker{*speaker, std::nullopt};
  s.target_lang = Language::en;
  // The id was moved from above, so the texts are built from s.id.
  s.source_text = "source " + s.id;
  s.target_text = "target " + s.id;
  s.stability = stability;
  s.start_ms = start_ms;
  return s;
}

// Records what one log target writes while it lives.
class LogCapture {
 public:
  // The sink keeps the latest 64 messages; older ones are overwritten.
  explicit LogCapture(std::string_view target)
      : logger_(velm::log::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    logger_->sinks().push_back(sink_);
    previous_level_ = logger_->level();
    // Lowered to trace so that the level filters nothing out; the destructor restores the former
    // level.
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger_->set_level(previous_level_);
    std::erase(logger_->sinks(), sink_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Takes the bare message, without the time or level a formatted log line would have.
    for (const auto& message : sink_->last_raw()) out.emplace_back(message.payload.data(), message.payload.size());
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

class StoreTest : public ::testing::Test {
 protected:
  // Inserts a live meeting of the given start, for an optional account.
  void add_meeting(const std::string& id, std::int64_t started_at, std::optional<std::string> account = std::nullopt) {
    LiveMeeting meeting{id, "Zoom 会议", "Zoom", started_at, {Language::zh, Language::en}, std::move(account)};
    auto inserted = insert_live_meeting(*store, meeting);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }
  void add_line(const std::string& meeting, const Segment& segment) {
    auto written = upsert_segment(*store, meeting, segment);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }
  RawDb raw() { return RawDb(db_path()); }

  void SetUp() override {
    auto opened = Store::open(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
  }
  std::filesystem::path db_path() const { return dir.path() / "velm.db"; }

  // Declared before the store, so it is destroyed after it: the store lets go of the database
  // before the folder is removed.
  TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace velm::store::fixture
