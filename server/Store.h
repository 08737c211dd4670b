#pragma once

// The server's own database: one SQLite file in the data folder. The schema carries its version
// in `PRAGMA user_version`; each entry of the migration list in Store.cpp moves it up by one, so a
// later feature adds its tables (accounts, tokens, music) as a new entry and old files upgrade in
// place. A file written by a newer server is refused rather than guessed at. The file and its
// -wal and -shm files are mode 0600 whatever the umask.
//
// Threads: every call may come from any of the HTTPS worker threads; one mutex serialises them
// (SQLite's own locking is not enough for a shared connection's prepared statements).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace cadro::server {

class Store {
 public:
  static constexpr int SchemaVersion = 4;

  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) the file and brings its schema up to SchemaVersion; the error text on
  // failure, empty on success.
  [[nodiscard]] std::string Open(const std::filesystem::path& file);
  void Close();

  std::optional<std::string> Meta(std::string_view key);
  void SetMeta(std::string_view key, std::string_view value);

  // For the features that keep their own tables here (accounts, music). Statements run through
  // the Session that Transact hands to its work.
  class Session {
   public:
    using Bind = std::function<void(sqlite3_stmt*)>;
    using Row = std::function<void(sqlite3_stmt*)>;
    // Prepares `sql`, runs `bind`, then `row` for each result row; false on any SQLite error.
    bool Run(const char* sql, const Bind& bind = {}, const Row& row = {});
    int64_t LastInsertId() const;
    int Changes() const;  // rows changed by the last statement

   private:
    friend class Store;
    explicit Session(Store& store) : store(store) {}
    Store& store;
    bool failed = false;
  };
  // Runs `work` under the store's lock as one transaction: committed when `work` returns true
  // and every statement of it succeeded, else rolled back. True when it committed. Every worker
  // waits for the lock, so `work` must stay short: no password hashing, no I/O of its own.
  bool Transact(const std::function<bool(Session&)>& work);

 private:
  // Each runs `bind` on a statement prepared from `sql`, then `row` for every result row.
  bool Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind,
           const std::function<void(sqlite3_stmt*)>& row = {});
  std::string Migrate();

  std::mutex mutex;  // guards db and every statement run on it
  sqlite3* db = nullptr;
};

}  // namespace cadro::server
