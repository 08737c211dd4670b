#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SettingsStore.h"
#include "platform/SettingsValues.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// The desktop settings store: one SQLite file. Every write is committed (and synced) before the
// setter returns, so a value survives the process being killed right after. Reads come from a
// copy in memory loaded at open. Any thread may call it.
class SqliteSettingsStore final : public SettingsStore {
public:
    // Opens or creates the file; nullptr with `error` set when the file cannot be used.
    static std::unique_ptr<SqliteSettingsStore> Open(const std::filesystem::path& file, std::string& error);
    ~SqliteSettingsStore() override;

    bool HasKey(std::string_view key) const override;
    int GetInt(std::string_view key, int defaultValue = 0) const override;
    std::string GetString(std::string_view key, std::string_view defaultValue = {}) const override;
    void SetInt(std::string_view key, int value) override;
    void SetString(std::string_view key, std::string_view value) override;
    void DeleteKey(std::string_view key) override;
    void Save() override {}

private:
    explicit SqliteSettingsStore(sqlite3* db);
    bool Prepare(std::string& error);
    void Set(std::string_view key, SettingsValues::Value value);
    void Write(std::string_view key, const SettingsValues::Value& value);
    void Report(const char* what) const;

    mutable std::mutex lock;  // guards `values` and every statement
    SettingsValues values;
    sqlite3* db;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* erase = nullptr;
};

}  // namespace platform
