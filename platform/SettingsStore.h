#pragma once

#include <string>
#include <string_view>

namespace platform {

// The persistent key-value store of integer and text values. A key holds one kind of value;
// reading it as the other kind gives the default.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual bool HasKey(std::string_view key) const = 0;
    virtual int GetInt(std::string_view key, int defaultValue = 0) const = 0;
    virtual std::string GetString(std::string_view key, std::string_view defaultValue = {}) const = 0;
    virtual void SetInt(std::string_view key, int value) = 0;
    virtual void SetString(std::string_view key, std::string_view value) = 0;
    virtual void DeleteKey(std::string_view key) = 0;
    // Makes every write so far durable. The desktop store commits each write as it happens.
    virtual void Save() = 0;
};

}  // namespace platform
