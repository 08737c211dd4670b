/*
 * Keeps settings in a SettingsValues object behind one mutex, so several threads may use the store
 * at once. Changes can be read back immediately; Save only adds to its counter.
 */
#pragma once

#include <mutex>

#include "platform/SettingsStore.h"
#include "platform/SettingsValues.h"

namespace platform::testing {

// Settings in memory; counts writes and saves so tests can tell whether something was stored.
class MemorySettingsStore final : public SettingsStore {
public:
    bool HasKey(std::string_view key) const override {
        std::lock_guard guard(lock);
        return values.Has(key);
    }
    int GetInt(std::string_view key, int defaultValue = 0) const override {
        std::lock_guard guard(lock);
        return values.GetInt(key, defaultValue);
    }
    std::string GetString(std::string_view key, std::string_view defaultValue = {}) const override {
        std::lock_guard guard(lock);
        // The returned string is built before the guard unlocks, so a concurrent write can't
        // change it midway.
        return values.GetString(key, defaultValue);
    }
    void SetInt(std::string_view key, int value) override {
        std::lock_guard guard(lock);
        values.Set(key, value);
        // Counts calls, not changes: setting the same value twice adds two.
        ++writes;
    }
    void SetString(std::string_view key, std::string_view value) override {
        std::lock_guard guard(lock);
        values.Set(key, std::string(value));
        ++writes;
    }
    void DeleteKey(std::string_view key) override {
        std::lock_guard guard(lock);
        values.Erase(key);
        // Counted even when the key wasn't there.
        ++writes;
    }
    void Save() override {
        std::lock_guard guard(lock);
        ++saves;
    }

    int Writes() const {
        std::lock_guard guard(lock);
        return writes;
    }
    int Saves() const {
        std::lock_guard guard(lock);
        return saves;
    }

private:
    // Not recursive: a method that holds it must not call another public method of the store,
    // which would lock it again.
    mutable std::mutex lock;  // guards everything below
    SettingsValues values;
    int writes = 0;
    int saves = 0;
};

}  // namespace platform::testing
