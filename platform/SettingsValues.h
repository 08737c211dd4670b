/*
 * Maps text keys to a value that is either an int or a string. The getters check first the key and
 * then the kind, falling back to the caller's default if either does not match, while Set replaces
 * a value whatever kind it had.
 */
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// The typed values of a settings store, in memory. Not synchronised: the owning store locks.
class SettingsValues {
public:
    using Value = std::variant<int, std::string>;

    bool Has(std::string_view key) const { return values.find(key) != values.end(); }

    int GetInt(std::string_view key, int defaultValue) const {
        auto it = values.find(key);
        if (it == values.end()) return defaultValue;
        // Null when the key holds text: a stored string "7" gives defaultValue, not 7.
        const int* value = std::get_if<int>(&it->second);
        return value ? *value : defaultValue;
    }

    std::string GetString(std::string_view key, std::string_view defaultValue) const {
        auto it = values.find(key);
        if (it == values.end()) return std::string(defaultValue);
        const std::string* value = std::get_if<std::string>(&it->second);
        return value ? *value : std::string(defaultValue);
    }

    void Set(std::string_view key, Value value) {
        auto it = values.find(key);
        if (it == values.end()) {
            values.emplace(std::string(key), std::move(value));
        } else {
            it->second = std::move(value);
        }
    }

    void Erase(std::string_view key) {
        auto it = values.find(key);
        if (it != values.end()) values.erase(it);
    }

private:
    // std::less<> lets find compare a string_view directly, without building a std::string for
    // each lookup.
    std::map<std::string, Value, std::less<>> values;
};

}  // namespace platform
