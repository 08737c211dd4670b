#include "server/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace cadro::server {
namespace {

// migrations[n] takes a file from user_version n to n + 1. Never edit an entry once released:
// append a new one.
const std::array<std::vector<const char*>, Store::SchemaVersion> migrations = {{
    {
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE request_stats (route TEXT NOT NULL, status INTEGER NOT NULL, "
        "count INTEGER NOT NULL, PRIMARY KEY (route, status))",
    },
    {
        // Accounts. Emails compare without ASCII case; a token is kept only as its hash;
        // login_attempts holds failed logins (settled) and ones being checked, for the lock-out
        // window only.
        "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, "
        "name TEXT NOT NULL, password_hash TEXT NOT NULL, created INTEGER NOT NULL)",
        "CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users (id) "
        "ON DELETE CASCADE, created INTEGER NOT NULL, last_used INTEGER NOT NULL, device TEXT NOT NULL)",
        "CREATE INDEX tokens_user ON tokens (user_id)",
        "CREATE TABLE login_attempts (id INTEGER PRIMARY KEY, email TEXT NOT NULL, address TEXT NOT NULL, "
        "at INTEGER NOT NULL, settled INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX login_attempts_email ON login_attempts (email, at)",
        "CREATE INDEX login_attempts_address ON login_attempts (address, at)",
    },
    {
        // Music spaces. Names compare exactly (BINARY), letter case included; `file` is the name
        // the server gave the stored file in the user's folder.
        "CREATE TABLE music_tracks (user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE, "
        "name TEXT NOT NULL, file TEXT NOT NULL, size INTEGER NOT NULL, created INTEGER NOT NULL, "
        "PRIMARY KEY (user_id, name))",
    },
    {
        // Sign-ups per address within the limit's window, for the limit only.
        "CREATE TABLE sign_ups (address TEXT NOT NULL, at INTEGER NOT NULL)",
        "CREATE INDEX sign_ups_address ON sign_ups (address, at)",
    },
}};

// Finalizes on every way out of Run, also when `bind` or `row` throws; finalizing a null statement
// after a failed prepare does nothing.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need only live for this call. Parameter
// indices start at 1.
void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

Store::~Store() { Close(); }

void Store::Close() {
  std::scoped_lock lock(mutex);
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

// The caller must hold the mutex. Only the first statement in `sql` is compiled, which is why each
// migration string holds exactly one.
bool Store::Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind,
                const std::function<void(sqlite3_stmt*)>& row) {
  if (!db) return false;
  Statement s;
  if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK) return false;
  if (bind) bind(s.stmt);
  for (;;) {
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    if (row) row(s.stmt);
  }
}

std::string Store::Open(const std::filesystem::path& file) {
  Close();
  std::scoped_lock lock(mutex);
  // Password hashes, emails and login addresses: the server's alone, whatever the umask or an
  // older server left. SQLite gives the -wal and -shm files it makes the database file's mode.
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  const int chmod_error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (chmod_error) return std::string("cannot make the file private: ") + std::strerror(chmod_error);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = file;
    side += suffix;
    std::error_code ec;
    if (std::filesystem::exists(side, ec))
      std::filesystem::permissions(side, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
  }
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    db = nullptr;
    return error;
  }
  sqlite3_busy_timeout(db, 5000);  // a second server on the same folder waits instead of failing
  // WAL with NORMAL sync: a commit (a login's token, a track's row) costs no fsync, and a crash
  // loses at most the last few commits, never the file.
  Run("PRAGMA journal_mode=WAL", {});
  Run("PRAGMA synchronous=NORMAL", {});
  std::string error = Migrate();
  if (!error.empty()) {
    sqlite3_close_v2(db);
    db = nullptr;
  }
  return error;
}

// Each version step is one transaction holding both its tables and the new user_version, so an
// interrupted upgrade resumes after the last complete step. A new file reads 0 and runs all three
// entries; a file at 1 runs migrations[1] and migrations[2].
std::string Store::Migrate() {
  int version = -1;
  Run("PRAGMA user_version", {}, [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); });
  if (version < 0) return std::string("unreadable database: ") + sqlite3_errmsg(db);
  if (version > SchemaVersion)
    return "database schema " + std::to_string(version) + " is newer than this server's " +
           std::to_string(SchemaVersion);
  for (int v = version; v < SchemaVersion; ++v) {
    if (!Run("BEGIN IMMEDIATE", {})) return std::string("cannot lock database: ") + sqlite3_errmsg(db);
    bool ok = true;
    // After the first failure `ok &&` skips the remaining statements.
    for (const char* sql : migrations[static_cast<size_t>(v)]) ok = ok && Run(sql, {});
    // PRAGMA takes no parameters; the value is our own integer.
    std::string bump = "PRAGMA user_version = " + std::to_string(v + 1);
    ok = ok && Run(bump.c_str(), {});
    if (!ok) {
      // The message is read before ROLLBACK, which would replace it.
      std::string error = std::string("schema upgrade to ") + std::to_string(v + 1) + " failed: " + sqlite3_errmsg(db);
      Run("ROLLBACK", {});
      return error;
    }
    // On failure the transaction may still be open; Open then closes the connection, and that
    // rolls it back.
    if (!Run("COMMIT", {})) return std::string("schema commit failed: ") + sqlite3_errmsg(db);
  }
  return {};
}

// nullopt means no such key or a failed query; a key stored with an empty value gives an empty
// string instead.
std::optional<std::string> Store::Meta(std::string_view key) {
  std::scoped_lock lock(mutex);
  std::optional<std::string> value;
  Run("SELECT value FROM meta WHERE key = ?1", [&](sqlite3_stmt* s) { BindText(s, 1, key); },
      [&](sqlite3_stmt* s) {
        // The pointer is valid only until the next step, so the text is copied inside the
        // callback; the byte count is asked for after the text, the order SQLite wants.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        value = text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0))) : std::string();
      });
  return value;
}

bool Store::Session::Run(const char* sql, const Bind& bind, const Row& row) {
  bool ok = store.Run(sql, bind, row);
  // Sticky: one failed statement bars the commit in Transact, even if `work` ignores the false and
  // returns true.
  failed = failed || !ok;
  return ok;
}

int64_t Store::Session::LastInsertId() const { return sqlite3_last_insert_rowid(store.db); }

int Store::Session::Changes() const { return sqlite3_changes(store.db); }

bool Store::Transact(const std::function<bool(Session&)>& work) {
  std::scoped_lock lock(mutex);
  // When the write lock cannot be had within the busy timeout, `work` is not called at all.
  if (!db || !Run("BEGIN IMMEDIATE", {})) return false;
  Session session(*this);
  bool ok = false;
  try {
    ok = work(session);
  } catch (...) {
    // Without this the shared connection would stay inside the transaction and the next BEGIN
    // would fail.
    Run("ROLLBACK", {});
    throw;
  }
  // A failed COMMIT falls through to the ROLLBACK below, so the connection is free for the next
  // caller.
  if (ok && !session.failed && Run("COMMIT", {})) return true;
  Run("ROLLBACK", {});
  return false;
}

void Store::SetMeta(std::string_view key, std::string_view value) {
  std::scoped_lock lock(mutex);
  Run("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      [&](sqlite3_stmt* s) {
        BindText(s, 1, key);
        BindText(s, 2, value);
      });
}

}  // namespace cadro::server
