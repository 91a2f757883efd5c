#pragma once
// The shared handle of the program's one SQLite database: one connection
// behind one mutex. Every store operation takes the mutex once and holds it
// to its end; helpers called under it take the Connection, never the Store.

#include <velm/velm-store/connection.h>
#include <velm/velm-store/error.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velm::store {

// Number of schema migrations this program knows; the file's user_version.
inline constexpr int kSchemaVersion = 4;

// Rows whose stored text a read found unreadable. Nothing the program
// writes changes such a text again (a language pair is written once, and a
// line or recap that does not read cannot be rewritten), so they are
// remembered while the store is open: every later count and page leave them
// out alike, and each is logged once.
struct UnreadableRows {
  std::set<std::string> meetings;                                    // ids of meetings whose language pair does not read
  std::set<std::string, std::less<>> recaps;                         // ids of meetings whose recap does not read
  std::map<std::string, std::set<std::int64_t>, std::less<>> lines;  // by meeting id, the seq of each line that does not read
  std::set<std::string, std::less<>> checked;                        // ids of meetings whose every listed line was read once
};

class Store {
 public:
  // Exclusive use of the connection for the span of one operation.
  class Guard {
   public:
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }
    UnreadableRows& unreadable() const { return store_->unreadable_; }

   private:
    friend class Store;
    explicit Guard(Store& store) : lock_(store.mutex_), connection_(store.connection_.get()), store_(&store) {}
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
    Store* store_;
  };

  // Creates the folder, opens (creating) the file in WAL mode with foreign
  // keys on and a 5000 ms busy timeout, and brings the schema up to date.
  // A file that is not SQLite, or whose schema is newer than this program,
  // is refused and left as it was.
  static std::expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path);

  Guard lock() { return Guard(*this); }

  explicit Store(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  std::mutex mutex_;  // guards what follows; the innermost lock of the program
  std::unique_ptr<Connection> connection_;
  UnreadableRows unreadable_;
};

}  // namespace velm::store
