/*
 * Keeps settings in an SQLite table with a full copy in memory. Open makes the connection, and
 * Prepare creates the table, compiles the write statements and loads the rows into `values`. After
 * that the getters read only the copy, while the setters and DeleteKey change both under one
 * mutex. A failed write is logged rather than returned, and the copy changes all the same, so copy
 * and file can then differ.
 */
#include "platform/SqliteSettingsStore.h"

#include <sqlite3.h>

#include "platform/Log.h"
#include "platform/Services.h"

namespace platform {

namespace {
// SQL NULL becomes an empty view. The view points into the statement's own memory, which the next
// step or finalize invalidates, so callers copy it at once.
std::string_view ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}
}  // namespace

std::unique_ptr<SqliteSettingsStore> SqliteSettingsStore::Open(const std::filesystem::path& file,
                                                               std::string& error) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so after loading, `lock` must be
    // held around its use.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = file.string() + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        // A failed open can still leave a connection to close, and closing null does nothing. The
        // message is copied first because it belongs to the connection.
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteSettingsStore> store(new SqliteSettingsStore(db));
    // On failure the store's destructor finalizes whatever was prepared and closes the connection.
    if (!store->Prepare(error)) {
        error = file.string() + ": " + error;
        return nullptr;
    }
    return store;
}

SqliteSettingsStore::SqliteSettingsStore(sqlite3* db) : db(db) {}

SqliteSettingsStore::~SqliteSettingsStore() {
    // Statements go before the connection, since sqlite3_close refuses to close while any remain.
    // Finalizing null, as after a failed Prepare, does nothing.
    sqlite3_finalize(upsert);
    sqlite3_finalize(erase);
    sqlite3_close(db);
}

bool SqliteSettingsStore::Prepare(std::string& error) {
    // WAL with full sync: each autocommitted write is on disk when sqlite3_step returns.
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;";
    char* message = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db);
        // SQLite allocated the message, so it is freed here once copied into `error`.
        sqlite3_free(message);
        return false;
    }
    sqlite3_stmt* select = nullptr;
    // The chain stops at the first failure. `select` is local and finalized here; the other two
    // are members and left to the destructor.
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &select, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                           "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                           -1, &upsert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM settings WHERE key = ?1", -1, &erase, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(select);
        return false;
    }
    while (sqlite3_step(select) == SQLITE_ROW) {
        std::string key(ColumnText(select, 0));
        // The value column has no declared type, so SQLite keeps each value as it was bound: the
        // number 42 loads as an int, the text "42" as a string.
        if (sqlite3_column_type(select, 1) == SQLITE_INTEGER) {
            values.Set(key, static_cast<int>(sqlite3_column_int64(select, 1)));
        } else {
            values.Set(key, std::string(ColumnText(select, 1)));
        }
    }
    sqlite3_finalize(select);
    return true;
}

bool SqliteSettingsStore::HasKey(std::string_view key) const {
    std::lock_guard guard(lock);
    return values.Has(key);
}

int SqliteSettingsStore::GetInt(std::string_view key, int defaultValue) const {
    std::lock_guard guard(lock);
    return values.GetInt(key, defaultValue);
}

std::string SqliteSettingsStore::GetString(std::string_view key, std::string_view defaultValue) const {
    std::lock_guard guard(lock);
    return values.GetString(key, defaultValue);
}

void SqliteSettingsStore::SetInt(std::string_view key, int value) {
    Set(key, value);
}

void SqliteSettingsStore::SetString(std::string_view key, std::string_view value) {
    Set(key, std::string(value));
}

void SqliteSettingsStore::DeleteKey(std::string_view key) {
    std::lock_guard guard(lock);
    values.Erase(key);
    // The key need not end in a NUL, so its length is passed explicitly.
    sqlite3_bind_text(erase, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(erase) != SQLITE_DONE) Report("delete");
    sqlite3_reset(erase);
}

void SqliteSettingsStore::Set(std::string_view key, SettingsValues::Value value) {
    std::lock_guard guard(lock);
    // Write comes first because the next line moves `value` away.
    Write(key, value);
    values.Set(key, std::move(value));
}

void SqliteSettingsStore::Write(std::string_view key, const SettingsValues::Value& value) {
    sqlite3_bind_text(upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (const int* number = std::get_if<int>(&value)) {
        sqlite3_bind_int64(upsert, 2, *number);
    } else {
        const auto& text = std::get<std::string>(value);
        sqlite3_bind_text(upsert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(upsert) != SQLITE_DONE) Report("write");
    // The statement must be reset before it can be bound again. Old bindings survive a reset, but
    // each call replaces both.
    sqlite3_reset(upsert);
}

// Call it with `lock` held and before any other SQLite call, as sqlite3_errmsg describes the
// connection's latest one.
void SqliteSettingsStore::Report(const char* what) const {
    // The value stays in memory for this run; only its persistence failed.
    Services::GetLog().Error(std::string("Settings ") + what + " failed: " + sqlite3_errmsg(db));
}

}  // namespace platform
