#pragma once
// The shared handle of the program's one SQLite database: one connection
// behind one mutex. Every store operation takes the mutex once and holds it
// to its end; helpers called under it take the Connection, never the Store.

#include <velm/velm-store/connection.h>
#include <velm/velm-store/error.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

namespace velm::store {

// Number of schema migrations this program knows; the file's user_version.
inline constexpr int kSchemaVersion = 4;

class Store {
 public:
  // Exclusive use of the connection for the span of one operation.
  class Guard {
   public:
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

   private:
    friend class Store;
    Guard(std::mutex& mutex, Connection& connection) : lock_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
  };

  // Creates the folder, opens (creating) the file in WAL mode with foreign
  // keys on and a 5000 ms busy timeout, and brings the schema up to date.
  // A file that is not SQLite, or whose schema is newer than this program,
  // is refused and left as it was.
  static std::expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path);

  Guard lock() { return Guard(mutex_, *connection_); }

  explicit Store(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  std::mutex mutex_;  // guards connection_; the innermost lock of the program
  std::unique_ptr<Connection> connection_;
};

}  // namespace velm::store
